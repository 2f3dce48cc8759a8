/*
 * Asks the platform for what an instance needs to start: a registry pull token and the create-time
 * exchange of grant token and environment maps. Each request method picks the arguments and
 * returns a coroutine that posts to the instance's route, has the answer decoded and turns an
 * error into a logged StartFailure. The decoders are handed to platform_request and report any
 * unusable answer as kMalformed. No state is shared between calls, so the two requests need no
 * particular order here.
 */
#include "compute_core/platform_access/instance_platform_access.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "common/log.h"
#include "compute_core_internal.h"

namespace velkor::compute_core {

namespace {

using client_core::MachineIdentityError;

std::string instance_route(std::string_view instance_id, std::string_view action) {
  // The id is encoded so that a slash or another reserved character in it cannot change the route.
  // The action is appended as it stands and must already be a valid path segment.
  return "/api/compute/instances/" + client_core::encode_path_segment(instance_id) + "/" +
         std::string(action);
}

void log_failure(std::string_view message, std::string_view instance_id, const MachineIdentityError& error) {
  common::logger(kDaemonLogTarget)
      ->warn("{}", common::log_fields(message, {{"instance", instance_id}, {"error", error.text()}}));
}

// An absent member is an empty map; null or another type in its place, or a value that is not a string,
// refuses the answer.
std::expected<std::map<std::string, std::string>, std::string> env_map(const nlohmann::json& json,
                                                                       const char* key) {
  std::map<std::string, std::string> out;
  const auto member = json.find(key);
  if (member == json.end()) return out;
  // The type is checked before items() is walked, because items() also accepts arrays and would
  // yield their indexes as names.
  if (auto object = common::expect_json_object(*member); !object)
    return std::unexpected(object.error().text());
  for (const auto& [name, value] : member->items()) {
    auto text = common::decode_json_value<std::string>(value);
    if (!text) return std::unexpected(text.error().text());
    out.insert_or_assign(name, std::move(*text));
  }
  return out;
}

// The parameters are taken by value so that they live in the coroutine frame across the co_await;
// references could dangle if the caller's objects went away first.
boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, StartFailure>> pull_token_call(
    client_core::ApiClient api, std::optional<std::string> token, std::string instance_id) {
  client_core::PlatformCall call{"POST", instance_route(instance_id, "registry-pull-token"), std::move(token),
                                 std::nullopt};
  auto answer =
      co_await client_core::platform_request(std::move(api), std::move(call), decode_registry_pull_token);
  if (answer) co_return std::optional<RegistryPullToken>(std::move(*answer));
  const MachineIdentityError& error = answer.error();
  // Only a denial carries kUnauthorized. Other errors leave the reason empty, so the caller can
  // tell a refusal from a request that failed for another cause.
  if (error.is<MachineIdentityError::Denied>()) {
    log_failure("pull token refused", instance_id, error);
    co_return std::unexpected(
        StartFailure{"the pull token was refused: " + error.text(), StartFailureReason::kUnauthorized});
  }
  log_failure("pull token request failed", instance_id, error);
  co_return std::unexpected(StartFailure{"the pull token request failed: " + error.text(), std::nullopt});
}

boost::asio::awaitable<std::expected<CreateExchange, StartFailure>> create_exchange_call(
    client_core::ApiClient api, std::optional<std::string> token, std::string instance_id) {
  client_core::PlatformCall call{"POST", instance_route(instance_id, "bootstrap-grants"), std::move(token),
                                 std::nullopt};
  auto answer =
      co_await client_core::platform_request(std::move(api), std::move(call), decode_create_exchange);
  if (answer) co_return std::move(*answer);
  const MachineIdentityError& error = answer.error();
  log_failure("create-time exchange request failed", instance_id, error);
  const auto code = client_core::api_error_code(error);
  std::optional<StartFailureReason> reason;
  // Status and code must both match: a 409 with another code, or this code under another status,
  // gives a failure without a reason.
  if (code && code->first == 409 && code->second == "connection_unavailable")
    reason = StartFailureReason::kConnectionUnavailable;
  co_return std::unexpected(StartFailure{"the create exchange failed: " + error.text(), reason});
}

}  // namespace

// The part before the first slash must equal the host exactly, port included: "reg:5000/team/app"
// is on "reg:5000" but not on "reg". A reference without a slash, such as "ubuntu", names no
// registry and gives false.
bool is_on_registry(std::string_view oci_reference, std::string_view registry_host) {
  const auto slash = oci_reference.find('/');
  return slash != std::string_view::npos && oci_reference.substr(0, slash) == registry_host;
}

boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, StartFailure>>
InstancePlatformAccess::request_registry_pull_token() const {
  // An image from elsewhere needs no platform token, so the answer is a success holding an empty
  // optional, and no request is sent. The checks on the two optionals come first because the call
  // dereferences them.
  if (!oci_reference || !registry_host || !is_on_registry(*oci_reference, *registry_host)) {
    // The lambda captures nothing, which matters because the lambda object is gone before the
    // awaitable it returned runs.
    return []() -> boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, StartFailure>> {
      co_return std::optional<RegistryPullToken>();
    }();
  }
  // This method is not a coroutine itself; it copies the members into one, so the awaitable does
  // not depend on this object staying alive.
  return pull_token_call(api, api_access_token, instance_id);
}

boost::asio::awaitable<std::expected<CreateExchange, StartFailure>>
InstancePlatformAccess::request_create_exchange() const {
  return create_exchange_call(api, api_access_token, instance_id);
}

namespace {

std::expected<RegistryPullToken, std::string> read_registry_pull_token(const nlohmann::json& json) {
  RegistryPullToken out;
  // All four members are required, and the first one missing or of the wrong type decides the
  // error. The result is filled only after all have been read.
  auto token = common::required_field<std::string>(json, "token");
  if (!token) return std::unexpected(token.error().text());
  auto expires = common::required_field<std::int64_t>(json, "expiresAtUnixMs");
  if (!expires) return std::unexpected(expires.error().text());
  auto registry = common::required_field<std::string>(json, "registry");
  if (!registry) return std::unexpected(registry.error().text());
  auto repository = common::required_field<std::string>(json, "repository");
  if (!repository) return std::unexpected(repository.error().text());
  out.token = std::move(*token);
  out.expires_at_unix_ms = *expires;
  out.registry = std::move(*registry);
  out.repository = std::move(*repository);
  return out;
}

}  // namespace

std::string_view kind_text(InstanceAnswerErrorKind) {
  return {};
}

std::expected<RegistryPullToken, InstanceAnswerError> decode_registry_pull_token(const nlohmann::json& json) {
  auto token = read_registry_pull_token(json);
  if (!token) return common::fail(InstanceAnswerErrorKind::kMalformed, std::move(token.error()));
  return std::move(*token);
}

namespace {

std::expected<CreateExchange, std::string> read_create_exchange(const nlohmann::json& json) {
  // This check must come before the env maps are read: find() on a value that is not an object
  // returns end(), which env_map would take for an absent member and answer with an empty map.
  if (auto object = common::expect_json_object(json); !object) return std::unexpected(object.error().text());
  CreateExchange out;
  auto grant = common::optional_field<std::string>(json, "grantToken");
  if (!grant) return std::unexpected(grant.error().text());
  out.grant_token = std::move(*grant);
  // Each key is paired with a pointer to its map in `out`. One bad map refuses the whole exchange,
  // so the caller gets no partly filled environment.
  for (auto [key, map] : {std::pair{"platformEnv", &out.platform_env},
                          std::pair{"launchEnv", &out.launch_env}, std::pair{"secretEnv", &out.secret_env}}) {
    auto decoded = env_map(json, key);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    *map = std::move(*decoded);
  }
  return out;
}

}  // namespace

std::expected<CreateExchange, InstanceAnswerError> decode_create_exchange(const nlohmann::json& json) {
  auto exchange = read_create_exchange(json);
  if (!exchange) return common::fail(InstanceAnswerErrorKind::kMalformed, std::move(exchange.error()));
  return std::move(*exchange);
}

}  // namespace velkor::compute_core
