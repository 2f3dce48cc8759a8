/*
 * Pins down the saved form of PersistedComputeState and the two operations that fill it from a
 * credential bundle. The format tests compare encoded text exactly, then check which variations
 * decoding accepts and which it refuses as corrupt. The later tests apply a bundle to an existing
 * state, and build a first state from a key pair and hand it to a save callback. complete_state()
 * and kSavedWithoutOwner describe the same state as a value and as text, so a change to one needs
 * the same change in the other.
 */
#include "compute_core/identity/persisted_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::compute_core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves owner_user_id unset and the version at its default; tests that need an owner set one on
// their copy.
PersistedComputeState complete_state() {
  PersistedComputeState state;
  state.api_public_origin = "https://api.velkor.example";
  state.nkey_seed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
  state.compute_id = "cmp_1";
  state.org_id = "org_1";
  state.workspace_id = "ws_1";
  state.public_nkey = "UCMPKEY";
  state.session_id = "ses_1";
  state.nats_servers = {"tls://nats-1.example:4222", "tls://nats-2.example:4222"};
  state.connection_epoch = 7;
  state.inventory_revision = 3;
  state.control_protocol_version = 1;
  return state;
}

// Mirrors the state's own values, so applying the result to that state is a no-op until a test
// alters a field. The tokens and expiry times have no counterpart in the state.
CredentialBundle bundle_of(const PersistedComputeState& state) {
  CredentialBundle bundle;
  bundle.compute_id = state.compute_id;
  bundle.org_id = state.org_id;
  bundle.workspace_id = state.workspace_id;
  bundle.public_nkey = state.public_nkey;
  bundle.session_id = state.session_id;
  bundle.api_access_token = "token-1";
  bundle.api_access_expires_at_unix_ms = 1'700'000'000'000;
  bundle.nats_user_jwt = "jwt-1";
  bundle.nats_expires_at_unix_ms = 1'700'000'100'000;
  bundle.nats_servers = state.nats_servers;
  bundle.connection_epoch = state.connection_epoch;
  bundle.inventory_revision = state.inventory_revision;
  bundle.control_protocol_version = state.control_protocol_version;
  return bundle;
}

// Compared character for character, so member order and the two-space indent matter, and the
// literal ends right after the closing brace. It spans 18 lines, a number the trailing-text case
// below relies on.
constexpr const char* kSavedWithoutOwner = R"({
  "version": 2,
  "api_public_origin": "https://api.velkor.example",
  "nkey_seed": "",
  "owner_user_id": null,
  "compute_id": "cmp_1",
  "org_id": "org_1",
  "workspace_id": "ws_1",
  "public_nkey": "UCMPKEY",
  "session_id": "ses_1",
  "nats_servers": [
    "tls://nats-1.example:4222",
    "tls://nats-2.example:4222"
  ],
  "connection_epoch": 7,
  "inventory_revision": 3,
  "control_protocol_version": 1
})";

TEST(PersistedStateFormat, FileHasMembersInOrderWithEmptySeedNullOwnerAndNoFinalNewline) {
  EXPECT_EQ(encode_persisted_state(complete_state()), kSavedWithoutOwner);

  auto owned = complete_state();
  owned.owner_user_id = "usr_9";
  // Matching the neighbouring member as well shows that the owner takes the place of null without
  // moving.
  EXPECT_THAT(encode_persisted_state(owned),
              HasSubstr("\"nkey_seed\": \"\",\n  \"owner_user_id\": \"usr_9\",\n"));
}

TEST(PersistedStateFormat, DecodingGivesBackWhatWasSavedLessTheSeed) {
  auto owned = complete_state();
  owned.owner_user_id = "usr_9";
  // Covers both forms of the owner, null and a string.
  for (const auto& state : {complete_state(), owned}) {
    auto decoded = decode_persisted_state(encode_persisted_state(state));
    ASSERT_TRUE(decoded) << decoded.error().text();
    auto expected = state;
    // The seed is not carried by the text, so it is the one field the round trip may lose.
    expected.nkey_seed = "";
    EXPECT_EQ(*decoded, expected);
  }
}

// Reading is looser than writing. Members may come in any order, unknown ones are skipped even
// when nested, an absent owner_user_id reads as no owner, and spaces after the closing brace are
// allowed. In the array form position alone gives the meaning: the null in fourth place is the
// owner.
TEST(PersistedStateFormat, ReadsMembersInAnyOrderIgnoringUnknownOnesAndTheArrayForm) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> owner;
  };
  const std::vector<Case> cases = {
      {"reordered with an extra member, no owner",
       R"({"control_protocol_version":1,"inventory_revision":3,"connection_epoch":7,"added_later":{"x":[1]},
           "nats_servers":["tls://nats-1.example:4222","tls://nats-2.example:4222"],"session_id":"ses_1",
           "public_nkey":"UCMPKEY","workspace_id":"ws_1","org_id":"org_1","compute_id":"cmp_1","nkey_seed":"",
           "api_public_origin":"https://api.velkor.example","version":2})",
       std::nullopt},
      {"owner given",
       R"({"version":2,"api_public_origin":"https://api.velkor.example","nkey_seed":"","owner_user_id":"usr_9",
           "compute_id":"cmp_1","org_id":"org_1","workspace_id":"ws_1","public_nkey":"UCMPKEY","session_id":"ses_1",
           "nats_servers":["tls://nats-1.example:4222","tls://nats-2.example:4222"],"connection_epoch":7,
           "inventory_revision":3,"control_protocol_version":1}  )",
       "usr_9"},
      {"array of the thirteen values",
       R"([2,"https://api.velkor.example","",null,"cmp_1","org_1","ws_1","UCMPKEY","ses_1",
           ["tls://nats-1.example:4222","tls://nats-2.example:4222"],7,3,1])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_persisted_state(c.text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // The inputs all describe the same state apart from the owner, so one expectation serves them
    // all.
    auto expected = complete_state();
    expected.nkey_seed = "";
    expected.owner_user_id = c.owner;
    EXPECT_EQ(*decoded, expected);
  }
}

TEST(PersistedStateFormat, RefusesDuplicatesWrongTypesMissingMembersAndTrailingText) {
  const std::string complete = kSavedWithoutOwner;
  // Swaps the first occurrence of a fragment in the valid text, so each case differs from a
  // readable file in one place. The fragment must be present: otherwise find gives npos and
  // replace throws std::out_of_range.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = complete;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"member given twice",
       with("\"org_id\": \"org_1\",", "\"org_id\": \"org_1\",\n  \"org_id\": \"org_2\","),
       "duplicate field `org_id`"},
      {"text after the value", complete + "\n{}", "expected end of input at line 19 column 1"},
      {"number as text", with("\"connection_epoch\": 7", "\"connection_epoch\": \"7\""),
       "invalid type: string"},
      {"negative epoch", with("\"connection_epoch\": 7", "\"connection_epoch\": -7"), "invalid value"},
      {"fraction", with("\"inventory_revision\": 3", "\"inventory_revision\": 3.5"), "floating point"},
      {"protocol version beyond 32 bits",
       with("\"control_protocol_version\": 1", "\"control_protocol_version\": 4294967296"), "invalid value"},
      {"owner of the wrong type", with("\"owner_user_id\": null", "\"owner_user_id\": 5"), "invalid type"},
      {"server list with a number", with("\"tls://nats-2.example:4222\"", "4222"), "invalid type"},
      {"missing member", with("\"session_id\": \"ses_1\",", ""), "missing field `session_id`"},
      {"null for a required member", with("\"session_id\": \"ses_1\"", "\"session_id\": null"),
       "invalid type: null"},
      {"short array", R"([2,"https://api.velkor.example","",null])", "invalid length 4"},
      {"long array", R"([2,"o","",null,"c","o","w","U","s",[],7,3,1,"extra"])", "invalid length 14"},
      {"not a record", R"("compute")", "invalid type: string, expected"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_persisted_state(c.text);
    ASSERT_FALSE(decoded);
    // Bad content must be reported as Corrupt, not as another store error. The inner message is
    // checked, without the prefix that text() puts in front.
    const auto* corrupt = decoded.error().get_if<StoreError::Corrupt>();
    ASSERT_NE(corrupt, nullptr) << decoded.error().text();
    EXPECT_THAT(corrupt->message, HasSubstr(c.message));
  }
}

// The return value says whether the state changed, so it must be true for a difference in any kept
// field and false when only unkept fields differ.
TEST(ApplyCredentials, CopiesIdentityFieldsAndReportsOnlyRealChanges) {
  const auto base = complete_state();
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(CredentialBundle&);
    bool changed;
  };
  // Apart from the first two cases, each one alters a single field, so a field left out of the
  // comparison or the copy fails under its own name. Servers are compared as an ordered list:
  // swapping the two counts as a change even though the set is the same.
  const std::vector<Case> cases = {
      {"nothing new", [](CredentialBundle&) {}, false},
      {"only tokens and expiry times, which are never kept",
       [](CredentialBundle& b) {
         b.api_access_token = "token-2";
         b.api_access_expires_at_unix_ms += 1;
         b.nats_user_jwt = "jwt-2";
         b.nats_expires_at_unix_ms += 1;
       },
       false},
      {"compute", [](CredentialBundle& b) { b.compute_id = "cmp_2"; }, true},
      {"organization", [](CredentialBundle& b) { b.org_id = "org_2"; }, true},
      {"workspace", [](CredentialBundle& b) { b.workspace_id = "ws_2"; }, true},
      {"public key", [](CredentialBundle& b) { b.public_nkey = "UOTHER"; }, true},
      {"session", [](CredentialBundle& b) { b.session_id = "ses_2"; }, true},
      {"server order", [](CredentialBundle& b) { std::swap(b.nats_servers[0], b.nats_servers[1]); }, true},
      {"one server fewer", [](CredentialBundle& b) { b.nats_servers.pop_back(); }, true},
      {"epoch", [](CredentialBundle& b) { b.connection_epoch = 8; }, true},
      {"inventory revision", [](CredentialBundle& b) { b.inventory_revision = 4; }, true},
      {"control protocol", [](CredentialBundle& b) { b.control_protocol_version = 2; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = bundle_of(base);
    c.change(bundle);
    auto state = base;
    EXPECT_EQ(apply_credentials(state, bundle), c.changed);
    // Starts from the old state and takes over just the fields a bundle supplies. The final
    // equality therefore also shows that the origin, seed and owner survive.
    auto expected = base;
    expected.compute_id = bundle.compute_id;
    expected.org_id = bundle.org_id;
    expected.workspace_id = bundle.workspace_id;
    expected.public_nkey = bundle.public_nkey;
    expected.session_id = bundle.session_id;
    expected.nats_servers = bundle.nats_servers;
    expected.connection_epoch = bundle.connection_epoch;
    expected.inventory_revision = bundle.inventory_revision;
    expected.control_protocol_version = bundle.control_protocol_version;
    EXPECT_EQ(state, expected);
    // A second application of the same bundle changes nothing.
    EXPECT_FALSE(apply_credentials(state, bundle));
  }
}

// Follows the successful path: the state returned and the state passed to the callback must be the
// same, complete with seed and owner.
TEST(BuildPersistedState, MakesAVersion2StateFromTheKeyPairAndBundleAndSavesIt) {
  auto key = common::NKeyPair::create_user();
  ASSERT_TRUE(key);
  const auto bundle = bundle_of(complete_state());
  // Keeps every state the callback receives, so the test can check both that it ran exactly once
  // and what it was given.
  std::vector<PersistedComputeState> saved;
  auto built =
      build_persisted_state("https://api.velkor.example", *key, "usr_9", bundle,
                            [&](const PersistedComputeState& state) -> std::expected<void, StoreError> {
                              saved.push_back(state);
                              return {};
                            });
  ASSERT_TRUE(built) << built.error().text();
  // public_nkey stays UCMPKEY although the key pair is new, because that field is taken from the
  // bundle; only the seed comes from the pair.
  auto expected = complete_state();
  expected.nkey_seed = key->seed_text().value();
  expected.owner_user_id = "usr_9";
  EXPECT_EQ(*built, expected);
  EXPECT_THAT(built->nkey_seed, StartsWith("SU"));
  // An encoded user seed holds 2 prefix bytes, 32 seed bytes and a 2-byte checksum. Those 36 bytes
  // are 288 bits, and at 5 bits per base32 character that takes 58 characters without padding.
  EXPECT_EQ(built->nkey_seed.size(), 58u);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], expected);
}

// Covers both ways building can fail: the seed cannot be exported, or the callback refuses the
// state.
TEST(BuildPersistedState, FailsWithoutSavingForAPublicKeyAndWrapsAFailedSave) {
  auto key = common::NKeyPair::create_user();
  ASSERT_TRUE(key);
  // A pair made from the public key alone has no seed to export.
  auto public_only = common::NKeyPair::from_public_key(key->public_key());
  ASSERT_TRUE(public_only);
  const auto bundle = bundle_of(complete_state());
  int saves = 0;
  // Would accept any state, so the first failure below cannot come from saving.
  auto count_save = [&](const PersistedComputeState&) -> std::expected<void, StoreError> {
    ++saves;
    return {};
  };
  auto no_seed =
      build_persisted_state("https://api.velkor.example", *public_only, std::nullopt, bundle, count_save);
  ASSERT_FALSE(no_seed);
  ASSERT_TRUE(no_seed.error().is<ApiError::SeedExport>());
  EXPECT_THAT(no_seed.error().text(), StartsWith("cannot export NKey seed: Incorrect key type: "));
  // The seed is exported before the callback runs, so a key without one leaves nothing half saved.
  EXPECT_EQ(saves, 0);

  // Kept in a variable so the error that comes out can be compared with the one that went in.
  const StoreError refused = StoreError::Backend{"keyring write failed: refused"};
  auto failed = build_persisted_state("https://api.velkor.example", *key, std::nullopt, bundle,
                                      [&](const PersistedComputeState&) -> std::expected<void, StoreError> {
                                        return std::unexpected(refused);
                                      });
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<ApiError::Store>());
  // The callback's error travels unchanged inside ApiError::Store, so a caller can still tell
  // which store failure it was.
  EXPECT_EQ(failed.error().get_if<ApiError::Store>()->error, refused);
  // The wrapper adds no text of its own; the one prefix belongs to the store error.
  EXPECT_EQ(failed.error().text(), "compute state backend error: keyring write failed: refused");
}

}  // namespace
}  // namespace velkor::compute_core
