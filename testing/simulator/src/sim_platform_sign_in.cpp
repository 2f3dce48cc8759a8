// The simulated platform's sign-in area: the sign-in configuration, an OAuth 2.0 device-code issuer
// under "/oauth", the directory (user, organizations, workspaces) and enrolment grants. Requests are
// checked the way the issuer and the platform would check them; faults and refusals beyond these
// (slow_down, expired_token, access_denied, plan limits, terms) are scripted per test.
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/text.h"
#include "simulator/route_pattern.h"
#include "testing/sim_platform.h"

namespace velkor::testing {

namespace {

// The client id the simulated issuer knows the agent by.
constexpr std::string_view kDeviceClientId = "velkor-desktop";
// Serves both as the prefix of the issuer's routes and as the tail of the issuer URL, which keeps
// the discovery document in step with the routes registered below.
constexpr std::string_view kIssuerPath = "/oauth";
constexpr std::string_view kDeviceCodeGrantType = "urn:ietf:params:oauth:grant-type:device_code";
// Lifetime and poll interval are announced to the agent; the token handler measures neither.
constexpr std::uint64_t kDeviceCodeLifetimeSeconds = 600;
constexpr std::uint64_t kPollIntervalSeconds = 5;
// Grants and tokens are 32 random bytes, as the platform issues them.
constexpr std::size_t kSecretBytes = 32;
// Larger pages than this are refused, as the platform does.
constexpr std::size_t kMaxPageLimit = 100;

// Device codes handed out and not yet exchanged; guarded by the state's mutex.
struct DeviceCodes {
  // Keyed by device code because that is what the token request sends. An entry's presence means
  // the code can still be exchanged.
  std::map<std::string, std::string> user_code_by_device_code;
};

std::string random_bytes_base64url(std::size_t count) {
  common::Bytes bytes(count);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  return common::encode_base64url(bytes);
}

// Eight letters without look-alikes, written XXXX-XXXX (RFC 8628, section 6.1).
std::string random_user_code() {
  // Twenty consonants, so no code spells a word with a vowel. Each random byte picks one by its
  // remainder: 47 % 20 is 7, which is K.
  static constexpr std::string_view kAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string code;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // The dash goes in before the fifth letter, making the code nine characters long.
    if (i == 4) code += '-';
    code += kAlphabet[bytes[i] % kAlphabet.size()];
  }
  return code;
}

// Platform routes nest the code and message under `error`. The issuer's routes use oauth_error()
// instead, where `error` is a plain string as OAuth clients expect, so the two must not be
// swapped.
SimResponse platform_error(int status, std::string code, std::string message) {
  return SimResponse::json(status, {{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}});
}

SimResponse oauth_error(int status, std::string error) {
  return SimResponse::json(status, {{"error", std::move(error)}});
}

bool has_media_type(const SimRequest& request, std::string_view type) {
  const auto value = request.header("Content-Type");
  if (!value) return false;
  // Parameters after a semicolon are cut off, so "application/json; charset=utf-8" counts as
  // "application/json". Without a semicolon find() gives npos and substr() keeps the whole value.
  // The comparison itself is exact, letter case included.
  const std::string_view media = std::string_view(*value).substr(0, value->find(';'));
  return media == type;
}

// The fields of a form body; nothing when the content type is wrong or a field is repeated
// (RFC 6749, section 3.1).
std::optional<std::map<std::string, std::string>> form_fields(const SimRequest& request) {
  if (!has_media_type(request, "application/x-www-form-urlencoded")) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (auto& [name, value] : simulator::parse_query(request.body)) {
    if (!fields.emplace(std::move(name), std::move(value)).second) return std::nullopt;
  }
  return fields;
}

// A missing field reads as an empty string, which then fails the comparison with the expected
// client id or grant type. The handlers therefore need no separate test for absence.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

// The signed-in person's id when the request carries a bearer token the issuer handed out.
// Holds state.mutex.
std::optional<std::string> bearer_user(const SimRequest& request, const SimPlatformState& state) {
  const auto header = request.header("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  // 7 is the length of "Bearer ". These are the tokens issued to a person by the token route, kept
  // apart from the API tokens of computes.
  const auto found = state.access_tokens.find(header->substr(7));
  if (found == state.access_tokens.end()) return std::nullopt;
  return found->second;
}

SimResponse unauthorized() {
  return platform_error(401, "unauthorized", "sign in again");
}

// The `limit` query parameter: a count from 1 to kMaxPageLimit.
std::optional<std::size_t> page_limit(const SimRequest& request) {
  // A missing `limit` is refused like a malformed one; there is no default page size.
  const auto text = request.query_param("limit");
  if (!text) return std::nullopt;
  const auto limit = common::parse_decimal<std::size_t>(*text);
  if (!limit || *limit == 0 || *limit > kMaxPageLimit) return std::nullopt;
  return limit;
}

// {"items": [first `limit` entries as {id, name}], "total": all}.
template <class Entry>
SimResponse page_of(const std::vector<Entry>& entries, std::size_t limit) {
  // `total` counts all entries, not those sent: three entries with a limit of 2 give two items and
  // a total of 3. A limit above the number of entries returns them all.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    items.push_back({{"id", entries[i].id}, {"name", entries[i].name}});
  }
  return SimResponse::json(200, {{"items", std::move(items)}, {"total", entries.size()}});
}

// The pointer leads into `state.organizations`, so it may be used only while the caller holds the
// mutex. Null means the id is unknown.
const SimOrganization* find_organization(const SimPlatformState& state, const std::string& id) {
  const auto found = std::find_if(state.organizations.begin(), state.organizations.end(),
                                  [&](const SimOrganization& organization) { return organization.id == id; });
  return found == state.organizations.end() ? nullptr : &*found;
}

}  // namespace

void register_sign_in_routes(PlatformSimulator& sim, SimPlatformState& state) {
  // The origin is read once, at registration, and copied into the handlers, so `sim` must already
  // know it when this function is called.
  const std::string origin = sim.origin();
  const std::string issuer = origin + std::string(kIssuerPath);
  // The device route adds codes and the token route removes them. Both handlers share ownership,
  // so the map lives as long as either of them, although this function has returned.
  auto codes = std::make_shared<DeviceCodes>();

  sim.on("GET", "/api/sign-in-config", [&state, origin, issuer](const SimRequest&) {
    std::lock_guard lock(state.mutex);
    // `state.api_origin` is read on each request, so a test can change it after registration.
    // While it is empty, the simulator's own origin is announced.
    return SimResponse::json(200, {{"api_origin", state.api_origin.empty() ? origin : state.api_origin},
                                   {"issuer", issuer},
                                   {"device_client_id", kDeviceClientId}});
  });

  // No lock is needed: the handler reads only its own copy of the issuer URL and constants.
  sim.on("GET", std::string(kIssuerPath) + "/.well-known/openid-configuration", [issuer](const SimRequest&) {
    return SimResponse::json(200, {{"issuer", issuer},
                                   {"device_authorization_endpoint", issuer + "/device/code"},
                                   {"token_endpoint", issuer + "/token"},
                                   {"grant_types_supported", {kDeviceCodeGrantType}}});
  });

  sim.on("POST", std::string(kIssuerPath) + "/device/code",
         [&state, codes, issuer](const SimRequest& request) {
           const auto fields = form_fields(request);
           if (!fields) return oauth_error(400, "invalid_request");
           if (field(*fields, "client_id") != kDeviceClientId) return oauth_error(401, "invalid_client");
           // The scope is a space-separated list that must ask for an OpenID Connect sign-in.
           const std::string scope = " " + field(*fields, "scope") + " ";
           // The spaces added at both ends make this a whole-word search: "openid email" passes,
           // while "openid2" and a missing scope do not.
           if (scope.find(" openid ") == std::string::npos) return oauth_error(400, "invalid_scope");
           const std::string device_code = random_bytes_base64url(kSecretBytes);
           const std::string user_code = random_user_code();
           {
             // Only the insertion needs the lock; the codes are drawn before it and the answer is
             // built after it is released.
             std::lock_guard lock(state.mutex);
             codes->user_code_by_device_code[device_code] = user_code;
           }
           return SimResponse::json(200,
                                    {{"device_code", device_code},
                                     {"user_code", user_code},
                                     {"verification_uri", issuer + "/device"},
                                     {"verification_uri_complete", issuer + "/device?user_code=" + user_code},
                                     {"expires_in", kDeviceCodeLifetimeSeconds},
                                     {"interval", kPollIntervalSeconds}});
         });

  // The checks run from the form itself over the client to the device code, and the first failure
  // decides the error. The shared state is locked only after the request's own fields have passed.
  sim.on("POST", std::string(kIssuerPath) + "/token", [&state, codes](const SimRequest& request) {
    const auto fields = form_fields(request);
    if (!fields) return oauth_error(400, "invalid_request");
    // The agent is a public client: it authenticates with its client id alone.
    if (request.headers.contains("Authorization")) return oauth_error(401, "invalid_client");
    if (field(*fields, "grant_type") != kDeviceCodeGrantType)
      return oauth_error(400, "unsupported_grant_type");
    if (field(*fields, "client_id") != kDeviceClientId) return oauth_error(401, "invalid_client");
    std::lock_guard lock(state.mutex);
    const auto pending = codes->user_code_by_device_code.find(field(*fields, "device_code"));
    // An unknown code and one already exchanged get the same answer, as neither is in the map.
    if (pending == codes->user_code_by_device_code.end()) return oauth_error(400, "invalid_grant");
    // The code stays in the map while approval is pending, so the agent can poll again with it.
    // Once `auto_approve_sign_in` is true, the next poll succeeds.
    if (!state.auto_approve_sign_in) return oauth_error(400, "authorization_pending");
    // A device code is exchanged once.
    codes->user_code_by_device_code.erase(pending);
    const std::string token = random_bytes_base64url(kSecretBytes);
    // From here on bearer_user() accepts the token. It is bound to the id the user has at the time
    // of the exchange.
    state.access_tokens[token] = state.user.id;
    return SimResponse::json(200, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  });

  sim.on("GET", "/api/users/me", [&state](const SimRequest& request) {
    std::lock_guard lock(state.mutex);
    if (!bearer_user(request, state)) return unauthorized();
    return SimResponse::json(
        200, {{"id", state.user.id}, {"display_name", state.user.display_name}, {"email", state.user.email}});
  });

  sim.on("GET", "/api/organizations", [&state](const SimRequest& request) {
    std::lock_guard lock(state.mutex);
    // The token is tested before the limit, so a signed-out caller gets 401 even when the query is
    // wrong as well.
    if (!bearer_user(request, state)) return unauthorized();
    const auto limit = page_limit(request);
    if (!limit) return platform_error(400, "invalid_request", "limit must be a count from 1 to 100");
    return page_of(state.organizations, *limit);
  });

  sim.on("GET", "/api/organizations/{org}/workspaces", [&state](const SimRequest& request) {
    std::lock_guard lock(state.mutex);
    if (!bearer_user(request, state)) return unauthorized();
    const auto limit = page_limit(request);
    if (!limit) return platform_error(400, "invalid_request", "limit must be a count from 1 to 100");
    // at() throws for a missing name, so "org" must match the placeholder in the route pattern.
    // The same holds for "workspace" in the grant route below.
    const SimOrganization* organization = find_organization(state, request.params.at("org"));
    if (organization == nullptr) return platform_error(404, "not_found", "no such organization");
    return page_of(organization->workspaces, *limit);
  });

  sim.on("POST", "/api/organizations/{org}/workspaces/{workspace}/compute-enrollment-grants",
         [&state](const SimRequest& request) {
           std::lock_guard lock(state.mutex);
           if (!bearer_user(request, state)) return unauthorized();
           const auto body = request.json_body();
           // Each test guards the next: the body must exist and be an object before its size is
           // compared, and `name` must be present and a string before it is read. With a size of
           // 1, any key besides `name` is refused.
           if (!has_media_type(request, "application/json") || !body || !body->is_object() ||
               body->size() != 1 || !body->contains("name") || !(*body)["name"].is_string() ||
               (*body)["name"].get<std::string>().empty()) {
             return platform_error(400, "invalid_request", "the body must be {\"name\": a machine name}");
           }
           const std::string& org_id = request.params.at("org");
           const std::string& workspace_id = request.params.at("workspace");
           const SimOrganization* organization = find_organization(state, org_id);
           // The null test comes first, as the workspaces belong to the organization. An unknown
           // organization and an unknown workspace give the same 404, and a workspace of another
           // organization does not count.
           const bool known = organization != nullptr &&
                              std::any_of(organization->workspaces.begin(), organization->workspaces.end(),
                                          [&](const SimWorkspace& w) { return w.id == workspace_id; });
           if (!known) return platform_error(404, "not_found", "no such workspace");
           const std::string grant = random_bytes_base64url(kSecretBytes);
           // The grant is stored with the organization and workspace it was asked for, so both can
           // be found again from the token alone.
           state.enrollment_grants[grant] = {org_id, workspace_id};
           return SimResponse::json(201, {{"token", grant}});
         });
}

}  // namespace velkor::testing
