// Admission by session grant against the platform simulator's key set: every refusal with its kind and
// text, the grants that pass, and what each refusal costs in key-set fetches.
#include <functional>
#include <string>
#include <vector>

#include "auth/grant_auth_fixture.h"
#include "common/base64.h"
#include "common/log.h"

namespace velkor::server::auth_test {
namespace {

using Kind = SessionAuthError::Kind;
using nlohmann::ordered_json;
using testing::SessionGrantFields;
using testing::SessionGrantSigner;

// The string_view parameter lets both literals and dumped JSON be encoded without a copy first;
// the result is one token part, with no dot added.
std::string b64(std::string_view text) {
  return common::encode_base64url(common::as_bytes(text));
}

// A grant made from the signer's header and claims after `edit` changed them.
using Edit = std::function<void(ordered_json& header, ordered_json& claims)>;
// Signs after the edit, so the signature matches the changed header and claims. A refusal of such
// a grant is therefore down to the edited member and not to a broken signature; the cases that
// need a bad signature use token_case instead.
std::string edited_grant(const SessionGrantSigner& signer, const SessionGrantFields& fields,
                         const Edit& edit) {
  // Both parts are built fresh for each call, so an edit in one case can't leak into the next.
  ordered_json header = signer.grant_header();
  ordered_json claims = SessionGrantSigner::grant_claims(fields);
  edit(header, claims);
  return signer.sign(header, claims);
}

// One row of the refusal table: what to present and the exact outcome to expect. The credentials
// are a function and not a value because the signer belongs to the fixture and exists only once a
// test runs.
struct RefusalCase {
  std::string name;
  // The credentials, from the fixture's signer and the fields of a good grant.
  std::function<SessionCredentials(const SessionGrantSigner&, const SessionGrantFields&)> credentials;
  Kind kind;
  // The error text, or its beginning when it ends in ": ".
  std::string text;
  // Key-set fetches this case alone may cause: 0 when the grant is refused before a key is needed,
  // 1 when the refusal comes after the key set was consulted.
  std::size_t fetches;
};

SessionCredentials grant(std::string token) {
  return SessionCredentials{SessionCredentials::SessionGrant{std::move(token)}};
}

// Builds a row whose token is correctly signed but has altered contents. The edit is captured by
// value because the row outlives this call.
RefusalCase edit_case(std::string name, Edit edit, Kind kind, std::string text, std::size_t fetches) {
  return {std::move(name),
          [edit](const SessionGrantSigner& signer, const SessionGrantFields& fields) {
            return grant(edited_grant(signer, fields, edit));
          },
          kind, std::move(text), fetches};
}

// Builds a row from a raw token string, for tokens that signing an edited header and claims can't
// produce: missing dots, undecodable parts, or a signature that doesn't fit.
RefusalCase token_case(std::string name,
                       std::function<std::string(const SessionGrantSigner&, const SessionGrantFields&)> token,
                       Kind kind, std::string text, std::size_t fetches) {
  return {std::move(name),
          [token](const SessionGrantSigner& signer, const SessionGrantFields& fields) {
            return grant(token(signer, fields));
          },
          kind, std::move(text), fetches};
}

// The trailing ": " is significant in both constants: the refusal test takes a text ending that
// way as a prefix and then requires further words after it. Dropping it would turn these rows into
// exact comparisons.
const std::string kHeaderFault = "invalid grant header: ";
const std::string kValidationFault = "grant validation failed: ";

// The rows follow the order in which a grant is refused: wrong credential type, unreadable header,
// wrong typ, missing kid, unknown key, failed validation, wrong instance. The expected fetch count
// rises from 0 to 1 at the unknown kid, so a check moved across that point shows up as a changed
// count even if its text stays the same.
std::vector<RefusalCase> refusal_cases() {
  // These three helpers return edits that capture by value, since the edits run long after the
  // helper's own parameters are gone.
  const auto erase = [](std::string member) {
    return [member](ordered_json&, ordered_json& claims) { claims.erase(member); };
  };
  // Setting a claim to null is not the same as erasing it: the "sub null" row keeps the member
  // present with a JSON null, and validation has to refuse that too.
  const auto set_claim = [](std::string member, ordered_json value) {
    return [member, value](ordered_json&, ordered_json& claims) { claims[member] = value; };
  };
  const auto set_header = [](std::string member, ordered_json value) {
    return [member, value](ordered_json& header, ordered_json&) { header[member] = value; };
  };
  // The time claims are relative to the fixture's fixed clock value, not the real time. With a
  // leeway of 60 seconds, exp = now - 61 and nbf = now + 61 are each one second too far; the
  // acceptance test below uses 60 for the same claims and passes.
  const std::int64_t now = kNowUnixS;
  return {
      {"access code",
       [](auto&, auto&) {
         return SessionCredentials{SessionCredentials::AccessCode{"ada", "1234"}};
       },
       Kind::MalformedRequest, "expected session grant credentials", 0},
      {"bearer token",
       [](auto&, auto&) { return SessionCredentials{SessionCredentials::BearerToken{"tok"}}; },
       Kind::MalformedRequest, "expected session grant credentials", 0},
      token_case(
          "no dot", [](auto&, auto&) { return std::string("abc"); }, Kind::MalformedRequest, kHeaderFault, 0),
      token_case(
          "one dot", [](auto& s, auto& f) { return s.mint(f).substr(0, s.mint(f).rfind('.')); },
          Kind::MalformedRequest, kHeaderFault, 0),
      token_case(
          "header not base64url", [](auto&, auto&) { return std::string("a=b.c.d"); }, Kind::MalformedRequest,
          kHeaderFault, 0),
      token_case(
          "header not JSON", [](auto&, auto&) { return b64("{alg") + ".e30.AA"; }, Kind::MalformedRequest,
          kHeaderFault, 0),
      edit_case(
          "alg missing", [](ordered_json& h, ordered_json&) { h.erase("alg"); }, Kind::MalformedRequest,
          kHeaderFault, 0),
      edit_case("alg of no JWS algorithm", set_header("alg", "none"), Kind::MalformedRequest, kHeaderFault,
                0),
      edit_case("typ differs in case", set_header("typ", "Session-Grant+JWT"), Kind::InvalidCredentials,
                "token is not a session grant", 0),
      edit_case("typ JWT", set_header("typ", "JWT"), Kind::InvalidCredentials, "token is not a session grant",
                0),
      edit_case(
          "typ missing", [](ordered_json& h, ordered_json&) { h.erase("typ"); }, Kind::InvalidCredentials,
          "token is not a session grant", 0),
      edit_case(
          "kid missing", [](ordered_json& h, ordered_json&) { h.erase("kid"); }, Kind::MalformedRequest,
          "grant missing kid", 0),
      edit_case("kid unknown", set_header("kid", "key-9"), Kind::InvalidCredentials,
                "signing key 'key-9' not found in platform JWKS", 1),
      edit_case("HS256 with a known key", set_header("alg", "HS256"), Kind::InvalidCredentials,
                kValidationFault, 1),
      edit_case("expired beyond the leeway", set_claim("exp", now - 61), Kind::InvalidCredentials,
                kValidationFault, 1),
      edit_case("not yet valid beyond the leeway", set_claim("nbf", now + 61), Kind::InvalidCredentials,
                kValidationFault, 1),
      edit_case("exp missing", erase("exp"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("nbf missing", erase("nbf"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("aud missing", erase("aud"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("iss missing", erase("iss"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("exp not a number", set_claim("exp", "soon"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("aud another target", set_claim("aud", "velkor-viewer"), Kind::InvalidCredentials,
                kValidationFault, 1),
      edit_case("aud list without the target", set_claim("aud", ordered_json::array({"a", "b"})),
                Kind::InvalidCredentials, kValidationFault, 1),
      edit_case(
          "iss with a trailing slash",
          [](ordered_json&, ordered_json& c) { c["iss"] = c["iss"].get<std::string>() + "/"; },
          Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("caps missing", erase("caps"), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("sub null", set_claim("sub", nullptr), Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("caps not strings", set_claim("caps", ordered_json::array({1})), Kind::InvalidCredentials,
                kValidationFault, 1),
      edit_case("ice server without urls", set_claim("ice", ordered_json::array({{{"username", "u"}}})),
                Kind::InvalidCredentials, kValidationFault, 1),
      token_case(
          "payload changed after signing",
          [](const SessionGrantSigner& s, const SessionGrantFields& f) {
            // Keeps the signed header and signature but swaps the payload between them. The new
            // claims are well formed, so only the signature check can refuse them.
            const std::string token = s.mint(f);
            ordered_json claims = SessionGrantSigner::grant_claims(f);
            claims["caps"] = ordered_json::array({"input", "clipboard", "admin"});
            const std::size_t first = token.find('.');
            // The first piece stops before the first dot and the last piece starts at the last
            // one, so that second dot comes along with the signature and only one has to be added
            // here.
            return token.substr(0, first) + "." + b64(claims.dump()) + token.substr(token.rfind('.'));
          },
          Kind::InvalidCredentials, kValidationFault, 1),
      token_case(
          "signature cut to 63 bytes",
          [](const SessionGrantSigner& s, const SessionGrantFields& f) {
            // The signature is shortened as bytes and encoded again, not cut as text, so it stays
            // valid base64url. The refusal then concerns its length, 64 - 1 = 63 bytes, and not
            // its encoding.
            const std::string token = s.mint(f);
            auto signature = common::decode_base64url(token.substr(token.rfind('.') + 1));
            signature->pop_back();
            return token.substr(0, token.rfind('.') + 1) + common::encode_base64url(*signature);
          },
          Kind::InvalidCredentials, kValidationFault, 1),
      token_case(
          "signed by another key under the published kid",
          [](const SessionGrantSigner&, const SessionGrantFields& f) {
            // The kid matches a published key, so the lookup succeeds and the refusal has to come
            // from the signature. An unknown kid would give the "not found in platform JWKS" text
            // instead.
            return SessionGrantSigner::create("key-1")->mint(f);
          },
          Kind::InvalidCredentials, kValidationFault, 1),
      edit_case("another Instance of the same compute", set_claim("iid", "inst-2"), Kind::InvalidCredentials,
                "grant is for a different instance", 1),
  };
}

class SessionGrantRefusals : public GrantAuthFixture {};

// Each case gets its own authenticator, so no key set cached by an earlier row can hide a fetch.
// The log capture spans the whole loop, which makes the last check cover every row at once.
TEST_F(SessionGrantRefusals, every_refusal_has_its_kind_text_and_fetches_and_no_log_line) {
  const common::LogCapture logs;
  for (const RefusalCase& refusal : refusal_cases()) {
    SCOPED_TRACE(refusal.name);
    // The fixture's count runs on across cases, so only the difference to this value belongs to
    // the current one.
    const std::size_t before = fetches();
    auto auth = make_authenticator();
    ASSERT_NE(auth, nullptr);
    auto outcome = authenticate(*auth, refusal.credentials(*signer_, grant_fields()));
    // An ASSERT leaves the whole test, so a grant that wrongly passes also ends the rows after it;
    // the mismatches checked below with EXPECT let the loop go on.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, refusal.kind) << outcome.error().to_string();
    // For a prefix such as "invalid grant header: " the description after it is free to change,
    // but it must not be empty. Every other text is compared in full.
    if (refusal.text.ends_with(": ")) {
      EXPECT_TRUE(outcome.error().text.starts_with(refusal.text)) << outcome.error().text;
      EXPECT_GT(outcome.error().text.size(), refusal.text.size()) << "the fault is described";
    } else {
      EXPECT_EQ(outcome.error().text, refusal.text);
    }
    EXPECT_EQ(fetches() - before, refusal.fetches);
  }
  // The streamed front() is evaluated only when the check fails, which means there is at least one
  // line to show.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front().text;
}

// The display form is the kind's phrase, a colon and the text. Internal is covered here because no
// row of the refusal table produces it.
TEST_F(SessionGrantRefusals, display_forms_name_the_kind) {
  const std::vector<std::pair<SessionAuthError, std::string>> forms = {
      {{Kind::InvalidCredentials, "token is not a session grant"},
       "invalid credentials: token is not a session grant"},
      {{Kind::MalformedRequest, "grant missing kid"}, "malformed request: grant missing kid"},
      {{Kind::Internal, "platform JWKS fetch failed: x"}, "internal error: platform JWKS fetch failed: x"},
  };
  for (const auto& [error, form] : forms) EXPECT_EQ(error.to_string(), form);
  EXPECT_EQ(to_string(CredentialKind::AccessCode), "AccessCode");
  EXPECT_EQ(to_string(CredentialKind::BearerToken), "BearerToken");
  EXPECT_EQ(to_string(CredentialKind::SessionGrant), "SessionGrant");
}

class SessionGrantAcceptance : public GrantAuthFixture {};

TEST_F(SessionGrantAcceptance, a_good_grant_gives_the_viewer_its_session_capabilities_and_ice_servers) {
  SessionGrantFields fields = grant_fields();
  // "input" and "Input" are both expected back in this order, so capabilities are neither sorted,
  // folded in case nor merged as duplicates.
  fields.caps = {"clipboard", "input", "Input"};
  // The first server carries an unknown member, which must be ignored, and the second a null
  // username, which must count as absent. Compare the refusal row without urls: that member is the
  // one a server can't lack.
  fields.ice = ordered_json::array({{{"urls", {"turn:10.0.0.1:3478?transport=udp", "turns:relay.test:443"}},
                                     {"username", "u1"},
                                     {"credential", "c1"},
                                     {"extra", true}},
                                    {{"urls", {"stun:10.0.0.1:3478"}}, {"username", nullptr}}});
  auto auth = make_authenticator();
  auto identity = authenticate(*auth, grant_credentials(signer_->mint(fields)));
  ASSERT_TRUE(identity) << identity.error().to_string();
  EXPECT_EQ(identity->user_id, "user-2");
  EXPECT_EQ(identity->display_name, "Grace Hopper");
  EXPECT_FALSE(identity->email);
  EXPECT_EQ(identity->credential_kind, CredentialKind::SessionGrant);
  // Asserted before the grant is dereferenced below; the same holds for the server count before
  // the list is indexed.
  ASSERT_TRUE(identity->grant);
  EXPECT_EQ(identity->grant->session_id, "sess-1");
  EXPECT_EQ(identity->grant->capabilities, (std::vector<std::string>{"clipboard", "input", "Input"}));
  ASSERT_EQ(identity->grant->ice_servers.size(), 2u);
  const auto& turn = identity->grant->ice_servers[0];
  ASSERT_EQ(turn.urls_size(), 2);
  EXPECT_EQ(turn.urls(1), "turns:relay.test:443");
  EXPECT_EQ(turn.username(), "u1");
  EXPECT_EQ(turn.credential(), "c1");
  const auto& stun = identity->grant->ice_servers[1];
  // Checks presence and not just an empty string: a null username and a missing credential must
  // both leave the field unset.
  EXPECT_FALSE(stun.has_username());
  EXPECT_FALSE(stun.has_credential());
}

// The counterpart of the refusal table: each edit goes exactly as far as is allowed. One
// authenticator serves all cases, which is what lets the end of the test check the caching.
TEST_F(SessionGrantAcceptance, grants_at_the_edges_of_what_is_allowed_pass) {
  const std::int64_t now = kNowUnixS;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"exp at the leeway", [now](ordered_json&, ordered_json& c) { c["exp"] = now - 60; }},
      {"nbf at the leeway", [now](ordered_json&, ordered_json& c) { c["nbf"] = now + 60; }},
      {"fractional times",
       [now](ordered_json&, ordered_json& c) {
         // Times may be fractional: 59.5 seconds past exp and 59.5 seconds before nbf are both
         // inside the 60 second leeway.
         c["exp"] = now - 59.5;
         c["nbf"] = now + 59.5;
       }},
      {"aud list holding the target",
       [](ordered_json&, ordered_json& c) {
         c["aud"] = {"other", "velkor-target"};
       }},
      {"iss list holding the origin",
       [](ordered_json&, ordered_json& c) {
         // The right side is built from the old issuer before the assignment replaces it, giving a
         // two-element list with the real origin second.
         c["iss"] = {"x", c["iss"]};
       }},
      {"ice absent", [](ordered_json&, ordered_json& c) { c.erase("ice"); }},
      {"empty kid of a published key", [](ordered_json& h, ordered_json&) { h["kid"] = ""; }},
      {"unknown members",
       [](ordered_json& h, ordered_json& c) {
         h["x5u"] = "y";
         c["role"] = "viewer";
       }},
  };
  {
    // The extra key is the signer's own key published again under an empty kid, so a grant with
    // kid "" is found and verified. An empty kid is thus a legal name, while a missing one is
    // refused. This must happen before the first authentication, because the key set fetched then
    // serves all later cases. The block releases the lock before any request is made.
    std::lock_guard lock(state_.mutex);
    ordered_json empty_kid = signer_->jwk();
    empty_kid["kid"] = "";
    state_.platform_jwks.keys.push_back(empty_kid);
  }
  auto auth = make_authenticator();
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    auto identity = authenticate(*auth, grant_credentials(edited_grant(*signer_, grant_fields(), edit)));
    ASSERT_TRUE(identity) << identity.error().to_string();
    // No case adds servers, so an erased ice claim and the fixture's own must both give an empty
    // list and not an error.
    EXPECT_TRUE(identity->grant->ice_servers.empty());
  }
  EXPECT_EQ(fetches(), 1u) << "every case after the first is served from the cache";
}

// The short key replaces the only published one but keeps its kid. The lookup therefore succeeds,
// and an unusable key must end in a validation refusal, not an internal error.
TEST_F(SessionGrantAcceptance, a_published_key_of_the_wrong_length_verifies_nothing) {
  {
    std::lock_guard lock(state_.mutex);
    ordered_json short_key = signer_->jwk();
    auto bytes = common::decode_base64url(short_key["x"].get<std::string>());
    // Cutting the decoded bytes and encoding them again keeps x readable as base64url, so its
    // length is the only thing wrong with it.
    bytes->resize(16);
    short_key["x"] = common::encode_base64url(*bytes);
    state_.platform_jwks.keys = {short_key};
  }
  auto auth = make_authenticator();
  auto outcome = authenticate(*auth, grant_credentials(signer_->mint(grant_fields())));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::InvalidCredentials);
  EXPECT_TRUE(outcome.error().text.starts_with(kValidationFault)) << outcome.error().text;
}

// The issuer is what stands before the route, once trailing slashes are dropped. It keeps a path
// prefix: ".../base/api/signaling/platform-jwks" gives an issuer ending in "/base". A bare route
// would leave an empty issuer and is refused. No key server runs here, so building an
// authenticator must not depend on a fetch.
TEST(SessionGrantConstruction, the_key_set_url_must_end_in_the_key_set_route) {
  struct Case {
    std::string url;
    std::optional<std::string> issuer;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://api.velkor.test/api/signaling/platform-jwks", "https://api.velkor.test"},
      {"https://api.velkor.test/api/signaling/platform-jwks///", "https://api.velkor.test"},
      {"http://127.0.0.1:8080/base/api/signaling/platform-jwks", "http://127.0.0.1:8080/base"},
      {"/api/signaling/platform-jwks", std::nullopt},
      {"/api/signaling/platform-jwks/", std::nullopt},
      {"https://api.velkor.test/api/signaling/jwks", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = new_session_grant_authenticator(c.url, "inst-1");
    if (c.issuer) {
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_EQ((*built)->issuer(), *c.issuer);
      EXPECT_EQ((*built)->instance_id(), "inst-1");
    } else {
      ASSERT_FALSE(built);
      // The message quotes the URL as it was given, trailing slash included; for the empty URL it
      // ends right after "got ".
      EXPECT_EQ(built.error(), (SessionAuthError{Kind::Internal,
                                                 "platform JWKS URL must end in "
                                                 "/api/signaling/platform-jwks, got " +
                                                     c.url}));
    }
  }
}

}  // namespace
}  // namespace velkor::server::auth_test
