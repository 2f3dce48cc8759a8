// The platform key set: how each shape of the published document is read, when it is fetched again on
// the tests' clock, and how concurrent and abandoned lookups share or leave the cache.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "auth/grant_auth_fixture.h"
#include "auth/platform_key_set.h"
#include "testing/eventually.h"
#include "testing/platform_fault_texts.h"

namespace velkor::server::auth_test {
namespace {

using Kind = SessionAuthError::Kind;
using nlohmann::ordered_json;
using testing::SimJwksMode;

// What one authentication should come to. A case that writes `{}` leaves the refusal empty and so
// expects admission; the text is then not read.
struct Outcome {
  std::optional<Kind> refusal;  // none: admitted
  // Only the beginning is compared, so the detail that follows a prefix such as "platform JWKS
  // parse failed: " is left open.
  std::string text_start;
};

struct ModeCase {
  std::string name;
  SimJwksMode mode;
  std::string kid;  // the grant's key id; empty: the signer's
  Outcome outcome;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PlatformKeySetModes : public GrantAuthFixture {};

// Switches the simulator from shape to shape and sends one grant through a new authenticator each
// time. The new authenticator starts with an empty cache, so every case has to read the document
// of its own mode instead of keys left by the case before.
TEST_F(PlatformKeySetModes, each_published_shape_admits_or_refuses_as_it_should) {
  const std::vector<ModeCase> cases = {
      {"valid", SimJwksMode::kValid, "", {}},
      {"empty set",
       SimJwksMode::kEmpty,
       "",
       {Kind::InvalidCredentials, "signing key 'key-1' not found in platform JWKS"}},
      {"foreign entries beside the key", SimJwksMode::kNonOkp, "", {}},
      {"RSA entry",
       SimJwksMode::kNonOkp,
       "rsa-1",
       {Kind::InvalidCredentials, "signing key 'rsa-1' not found"}},
      {"EC entry", SimJwksMode::kNonOkp, "ec-1", {Kind::InvalidCredentials, "signing key 'ec-1' not found"}},
      {"OKP on another curve",
       SimJwksMode::kNonOkp,
       "x25519-1",
       {Kind::InvalidCredentials, "signing key 'x25519-1' not found"}},
      {"Ed25519 without x",
       SimJwksMode::kNonOkp,
       "no-x-1",
       {Kind::InvalidCredentials, "signing key 'no-x-1' not found"}},
      {"Ed25519 with null x",
       SimJwksMode::kNonOkp,
       "null-x-1",
       {Kind::InvalidCredentials, "signing key 'null-x-1' not found"}},
      {"padded x", SimJwksMode::kPaddedX, "", {Kind::Internal, "invalid Ed25519 platform key: "}},
      {"duplicate kid, the later entry used", SimJwksMode::kDuplicateKid, "", {}},
      {"404 carrying a valid set", SimJwksMode::kNotFoundWithValidSet, "", {}},
      {"500", SimJwksMode::kServerError, "", {Kind::Internal, "platform JWKS parse failed: "}},
      {"no answer", SimJwksMode::kHang, "", {Kind::Internal, "platform JWKS fetch failed: "}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(c.mode);
    // The simulator and its counter live through all the cases, so a case can only judge the
    // difference.
    const std::size_t before = fetches();
    auto auth = make_authenticator();
    // The key id is part of the signed header, so it has to be replaced before signing. The
    // signature is still made with the signer's own key: a case such as "rsa-1" tests the lookup
    // of the id, not a key of that type.
    ordered_json header = signer_->grant_header();
    if (!c.kid.empty()) header["kid"] = c.kid;
    auto outcome =
        authenticate(*auth, grant_credentials(signer_->sign(header, signer_->grant_claims(grant_fields()))));
    if (!c.outcome.refusal) {
      EXPECT_TRUE(outcome) << outcome.error().to_string();
    } else {
      // Stops the case here if the grant was admitted, since an expected that holds a value has no
      // error to read.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, *c.outcome.refusal);
      EXPECT_TRUE(outcome.error().text.starts_with(c.outcome.text_start)) << outcome.error().text;
    }
    // Holds for the failing modes as well: a lookup whose fetch fails or times out does not try a
    // second time by itself.
    EXPECT_EQ(fetches() - before, 1u);
  }
}

// The body is one byte over the bound, the smallest that must be refused. The expected prefix is
// that of a failed fetch, not of a failed parse, so the size is judged before the document is read
// as JSON.
TEST_F(PlatformKeySetModes, an_answer_over_the_size_bound_is_a_fetch_failure) {
  sim_->script("GET", kPlatformJwksPath, {testing::SimAnswer::huge_body(kMaxPlatformJwksBytes + 1)});
  auto auth = make_authenticator();
  auto outcome = authenticate(*auth, grant_credentials(signer_->mint(grant_fields())));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Internal);
  EXPECT_TRUE(outcome.error().text.starts_with("platform JWKS fetch failed: ")) << outcome.error().text;
}

class PlatformKeySetCache : public GrantAuthFixture {
 protected:
  // Authenticates a grant that names `kid` but is signed with the signer's key, whatever the id.
  // The claims are built at the clock's present time on each call, so a grant made after an
  // advance is not an old one, and only the state of the key cache decides between the outcomes.
  std::expected<ViewerIdentity, SessionAuthError> admit(SessionGrantAuthenticator& auth,
                                                        const std::string& kid) {
    ordered_json header = signer_->grant_header();
    header["kid"] = kid;
    return authenticate(auth,
                        grant_credentials(signer_->sign(header, signer_->grant_claims(grant_fields()))));
  }
};

// Walks the clock to both sides of the cache lifetime. The manual clock moves only when told to,
// so the time the requests really take does not count towards the age.
TEST_F(PlatformKeySetCache, a_known_key_is_fetched_once_per_cache_lifetime) {
  auto auth = make_authenticator();
  ASSERT_TRUE(admit(*auth, "key-1"));
  EXPECT_EQ(fetches(), 1u);
  // One second short of the lifetime the keys still count as fresh, and the count stays at 1.
  clock_->advance(kPlatformKeyCacheLifetime - std::chrono::seconds(1));
  ASSERT_TRUE(admit(*auth, "key-1"));
  EXPECT_EQ(fetches(), 1u);
  // The age is now exactly the lifetime, which already counts as stale.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(admit(*auth, "key-1"));
  EXPECT_EQ(fetches(), 2u) << "a stale cache is fetched again even for a known key";
}

// Follows one unknown key id through three answers: refused for good right after a fetch, held
// back with an internal error inside the refresh interval, and admitted once the interval has
// passed and the rotated key is fetched.
TEST_F(PlatformKeySetCache,
       an_unknown_key_refetches_at_most_every_thirty_seconds_and_is_held_back_as_retryable) {
  auto auth = make_authenticator();
  auto first = admit(*auth, "key-2");
  ASSERT_FALSE(first);
  // Compares the whole error, kind and full text, as this refusal is the definite one: the set was
  // fetched just now and lacks the key.
  EXPECT_EQ(first.error(),
            (SessionAuthError{Kind::InvalidCredentials, "signing key 'key-2' not found in platform JWKS"}));
  EXPECT_EQ(fetches(), 1u);

  // The platform rotates its keys: a grant signed with the new key arrives soon after.
  auto rotated = testing::SessionGrantSigner::create("key-2");
  ASSERT_TRUE(rotated);
  {
    // The simulator answers requests while the test runs, so its key list is changed under the
    // same mutex that the fixture's helpers take.
    std::lock_guard lock(state_.mutex);
    state_.platform_jwks.keys.push_back(rotated->jwk());
  }
  const std::string rotated_grant = rotated->mint(grant_fields());
  // One second before the next refresh is allowed. The key is already published, but the cache
  // cannot know that, so calling the grant invalid would be wrong.
  clock_->advance(kUnknownKeyRefreshInterval - std::chrono::seconds(1));
  auto held = authenticate(*auth, grant_credentials(rotated_grant));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, Kind::Internal) << "held back, never refused as an unknown key";
  EXPECT_TRUE(held.error().text.starts_with("platform JWKS fetch failed: ")) << held.error().text;
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(admit(*auth, "key-1")) << "known keys are still served from the cache";

  // Completes the interval, counted from the first fetch; the held-back attempt in between did not
  // start it anew.
  clock_->advance(std::chrono::seconds(1));
  auto admitted = authenticate(*auth, grant_credentials(rotated->mint(grant_fields())));
  EXPECT_TRUE(admitted) << admitted.error().to_string();
  // The first fetch and this refresh: neither the held-back grant nor the known key's lookup sent
  // a request.
  EXPECT_EQ(fetches(), 2u);
}

// Lets the cache go stale while the platform does not answer. The lookup must fail although key-1
// is still known from before, and recovery must need no advance of the clock.
TEST_F(PlatformKeySetCache, a_failed_refresh_uses_no_stale_key_and_the_next_lookup_tries_again) {
  auto auth = make_authenticator();
  ASSERT_TRUE(admit(*auth, "key-1"));
  clock_->advance(kPlatformKeyCacheLifetime);
  set_mode(SimJwksMode::kHang);
  // No answer comes, so this call lasts until the fixture's request timeout of 2 s in real time.
  auto down = admit(*auth, "key-1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Internal);
  EXPECT_TRUE(down.error().text.starts_with("platform JWKS fetch failed: ")) << down.error().text;

  set_mode(SimJwksMode::kValid);
  EXPECT_TRUE(admit(*auth, "key-1"));
  // The first fill, the fetch that timed out and the one that succeeded. A failed refresh sets no
  // waiting time for the next.
  EXPECT_EQ(fetches(), 3u);
}

// Starts six lookups on one authenticator while the platform's answer is delayed, and expects one
// request and one common outcome, be it admission, an unknown key or a failure.
TEST_F(PlatformKeySetCache, lookups_waiting_for_a_refresh_share_its_outcome) {
  struct Case {
    std::string name;
    SimJwksMode mode;
    std::string kid;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"known key", SimJwksMode::kValid, "key-1", true},
      {"unknown key", SimJwksMode::kValid, "key-7", false},
      {"failing platform", SimJwksMode::kServerError, "key-1", false},
  };
  constexpr std::size_t kLookups = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(c.mode);
    // The platform is slow to answer, so every lookup asks while the first one's fetch is under way.
    sim_->script("GET", kPlatformJwksPath, {testing::SimAnswer::delay(std::chrono::milliseconds(300))});
    const std::size_t before = fetches();
    auto auth = make_authenticator();
    ordered_json header = signer_->grant_header();
    header["kid"] = c.kid;
    // One token serves all six lookups, so differing outcomes could not come from differing
    // grants.
    const std::string token = signer_->sign(header, signer_->grant_claims(grant_fields()));
    std::vector<std::future<std::expected<ViewerIdentity, SessionAuthError>>> outcomes;
    for (std::size_t i = 0; i < kLookups; ++i) {
      // Spawned directly, because the fixture's authenticate() blocks until its task is done: the
      // lookups would then run one after another and never meet in the same fetch.
      outcomes.push_back(
          boost::asio::co_spawn(io_, auth->authenticate(grant_credentials(token)), boost::asio::use_future));
    }
    std::vector<std::string> texts;
    for (auto& outcome : outcomes) {
      // Bounds the wait, since get() alone would block for as long as a lookup hangs.
      ASSERT_EQ(outcome.wait_for(kOutcomeWait), std::future_status::ready);
      auto result = outcome.get();
      EXPECT_EQ(result.has_value(), c.admitted);
      texts.push_back(result ? "" : result.error().to_string());
    }
    // All six texts must equal the first. In the admitted case they are all empty, and the check
    // above carries the weight.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), texts.front()), static_cast<std::ptrdiff_t>(kLookups))
        << texts.front() << " / " << texts.back();
    EXPECT_EQ(fetches() - before, 1u);
  }
}

// Cancels a lookup in the middle of its fetch and then uses the same authenticator again. If the
// abandoned fetch still counted as under way, the second lookup would wait for a result that
// nobody delivers.
TEST_F(PlatformKeySetCache, a_lookup_abandoned_during_the_fetch_leaves_the_key_set_usable) {
  set_mode(SimJwksMode::kHang);
  auto auth = make_authenticator();
  boost::asio::cancellation_signal abandon;
  auto abandoned =
      boost::asio::co_spawn(io_, auth->authenticate(grant_credentials(signer_->mint(grant_fields()))),
                            boost::asio::bind_cancellation_slot(abandon.slot(), boost::asio::use_future));
  // Waits until the request has reached the platform; a cancellation sent earlier could hit the
  // lookup before its fetch had begun.
  ASSERT_TRUE(testing::eventually([&] { return fetches() == 1; }));
  // The signal is emitted on the thread that runs the coroutine, as a cancellation signal must not
  // be used from two threads at once.
  boost::asio::post(io_, [&] { abandon.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(abandoned.wait_for(kOutcomeWait), std::future_status::ready);
  // The abandoned lookup still returns an error value; an exception leaving the coroutine would be
  // rethrown by get() and fail the test.
  EXPECT_FALSE(abandoned.get());

  set_mode(SimJwksMode::kValid);
  auto admitted = authenticate(*auth, grant_credentials(signer_->mint(grant_fields())));
  EXPECT_TRUE(admitted) << admitted.error().to_string();
  // The abandoned request and a new one: the second lookup fetched for itself.
  EXPECT_EQ(fetches(), 2u);
}

// Works on the key set directly, because an authenticator shows only the refusal and not what the
// cache still holds.
TEST_F(PlatformKeySetCache, a_failed_refresh_keeps_the_stale_keys_in_the_cache) {
  auto client = client_core::HttpClient::create({.request_timeout = kTestFetchTimeout});
  ASSERT_TRUE(client);
  PlatformKeySet key_set(key_set_url(), *client, clock_);
  ASSERT_TRUE(run(key_set.refresh_keys()));
  // Taken before the failed refresh, to compare the key's bytes afterwards.
  const auto cached = key_set.find_signing_key("key-1");
  ASSERT_TRUE(cached);

  clock_->advance(kPlatformKeyCacheLifetime);
  set_mode(SimJwksMode::kServerError);
  // Goes through the age check, finds the cache stale and reports the failed refresh instead of
  // falling back on the old key.
  auto lookup = run(key_set.key_for_grant("key-1"));
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().text.starts_with("platform JWKS parse failed: ")) << lookup.error().text;
  // This lookup reads the cache without regard to its age, so it shows that the failed refresh
  // neither emptied nor replaced the keys.
  const auto kept = key_set.find_signing_key("key-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::ranges::equal(kept->bytes(), cached->bytes()));
}

// One document for the parser. An empty `error_start` means that it must parse, and then an empty
// `kids` stands for a valid set without usable keys.
struct ParseCase {
  std::string name;
  std::string document;
  // Key ids in the map, or the error text's beginning.
  std::vector<std::string> kids;
  std::string error_start;
};

// Puts both strings in as they are, without escaping or checking, so a case can pass an `x` that
// is not valid base64url.
std::string ed25519_entry(std::string_view kid, std::string_view x) {
  return R"({"kty":"OKP","crv":"Ed25519","kid":")" + std::string(kid) + R"(","x":")" + std::string(x) +
         R"("})";
}

// The platform having a bad minute on the key-set route: each fault refuses the one grant whose check
// fetched, as an internal error with one request, and the next grant is checked against a fresh fetch.
class PlatformKeySetFaultTest : public GrantAuthFixture {};

TEST_F(PlatformKeySetFaultTest, each_fault_refuses_one_grant_and_the_next_is_admitted) {
  const auto requests = [&] { return sim_->requests_for("GET", kPlatformJwksPath).size(); };
  for (const auto fault : testing::kSimFaults) {
    SCOPED_TRACE(testing::sim_fault_name(fault));
    auto auth = make_authenticator();
    const std::size_t before = requests();
    // Applies to the next request only, so the second grant below meets a healthy platform.
    sim_->fail_next("GET", kPlatformJwksPath, fault);
    auto refused = authenticate(*auth, grant_credentials(signer_->mint(grant_fields())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Internal);
    // The status is not looked at: an error answer is a document that is no key set.
    const bool answered = testing::machine_error_is_whole(fault);
    EXPECT_TRUE(refused.error().text.starts_with(answered ? "platform JWKS parse failed: "
                                                          : "platform JWKS fetch failed: "))
        << refused.error().text;
    EXPECT_EQ(requests(), before + 1);

    // The same authenticator, with the clock unmoved: the fault left no keys behind and holds back
    // no further fetch, hence the second request.
    auto admitted = authenticate(*auth, grant_credentials(signer_->mint(grant_fields())));
    EXPECT_TRUE(admitted) << admitted.error().to_string();
    EXPECT_EQ(requests(), before + 2);
  }
}

TEST(PlatformJwksParser, documents_are_read_strictly_and_only_ed25519_keys_kept) {
  const std::string x1(43, 'A');  // 32 zero bytes
  const std::string x2 = "AQ";    // one byte: kept, length is checked at verification
  const std::string parse = "platform JWKS parse failed: ";
  // A foreign or incomplete key is skipped, but a malformed member fails the whole document: an
  // Ed25519 entry without `x` is dropped, while any entry without `kid` or `kty` is an error, even
  // after a good one. The type is matched by case, so "okp" is foreign. An `x` must be the one
  // exact spelling of its bytes: "AQ" is 000000 010000, the byte 1 and four zero bits, whereas
  // "AR" ends in 0001 and is refused.
  const std::vector<ParseCase> cases = {
      {"two keys",
       R"({"keys":[)" + ed25519_entry("a", x1) + "," + ed25519_entry("b", x2) + "]}",
       {"a", "b"},
       ""},
      {"white space and extra members",
       " \n{\"other\":1,\"keys\":[" + ed25519_entry("a", x1) + "]}\t",
       {"a"},
       ""},
      {"empty", R"({"keys":[]})", {}, ""},
      {"foreign entries skipped",
       R"({"keys":[{"kty":"RSA","kid":"r","n":"x","e":"AQAB"},{"kty":"OKP","crv":"X25519","kid":"x","x":"AQ"},)"
       R"({"kty":"OKP","kid":"nocrv","x":"AQ"},{"kty":"OKP","crv":"Ed25519","kid":"nox"},)"
       R"({"kty":"OKP","crv":"Ed25519","kid":"nullx","x":null},{"kty":"okp","crv":"Ed25519","kid":"lower","x":"AQ"}]})",
       {},
       ""},
      {"not JSON", "keys", {}, parse},
      {"text after the value", R"({"keys":[]} {})", {}, parse},
      {"keys missing", R"({"key":[]})", {}, parse},
      {"keys null", R"({"keys":null})", {}, parse},
      {"keys not a list", R"({"keys":{}})", {}, parse},
      {"a list of members", R"([[]])", {}, parse},
      {"entry without kid", R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AQ"}]})", {}, parse},
      {"entry without kty", R"({"keys":[{"kid":"a","crv":"Ed25519","x":"AQ"}]})", {}, parse},
      {"kid not a string", R"({"keys":[{"kid":1,"kty":"OKP"}]})", {}, parse},
      {"crv not a string", R"({"keys":[{"kid":"a","kty":"OKP","crv":1}]})", {}, parse},
      {"a member twice", R"({"keys":[{"kid":"a","kid":"b","kty":"RSA"}]})", {}, parse},
      {"bad entry after a good one",
       R"({"keys":[)" + ed25519_entry("a", x1) + R"(,{"kty":"RSA"}]})",
       {},
       parse},
      {"padded x",
       R"({"keys":[)" + ed25519_entry("a", x1 + "=") + "]}",
       {},
       "invalid Ed25519 platform key: "},
      {"x with non-zero trailing bits",
       R"({"keys":[)" + ed25519_entry("a", "AR") + "]}",
       {},
       "invalid Ed25519 platform key: "},
      {"x in the standard alphabet",
       R"({"keys":[)" + ed25519_entry("a", "+/") + "]}",
       {},
       "invalid Ed25519 platform key: "},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_platform_jwks(c.document);
    if (c.error_start.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().text;
      std::vector<std::string> kids;
      for (const auto& [kid, key] : *parsed) kids.push_back(kid);
      // Compares ids and order as the map yields them, so an entry that should have been skipped
      // shows up as an extra id.
      EXPECT_EQ(kids, c.kids);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, Kind::Internal);
      EXPECT_TRUE(parsed.error().text.starts_with(c.error_start)) << parsed.error().text;
    }
  }
}

// The two values differ, so the result tells which entry won: "AQ" is the single byte 1 and "Ag"
// the single byte 2.
TEST(PlatformJwksParser, a_later_entry_of_the_same_kid_replaces_the_earlier) {
  auto parsed =
      parse_platform_jwks(R"({"keys":[)" + ed25519_entry("a", "AQ") + "," + ed25519_entry("a", "Ag") + "]}");
  ASSERT_TRUE(parsed);
  // Checked before at(), and shows that the second entry took the place of the first instead of
  // standing beside it.
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_TRUE(std::ranges::equal(parsed->at("a").bytes(), std::vector<std::uint8_t>{2}));
}

}  // namespace
}  // namespace velkor::server::auth_test
