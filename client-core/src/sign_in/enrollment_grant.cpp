/*
 * Asks the platform for an enrollment grant for one machine in a workspace and returns the token
 * from the answer. It spends a SignedInCredential, which carries both the client to send with and
 * the access token. Failures are sorted into transport errors, API errors classified with an
 * optional billing context, and answers that cannot be decoded.
 */
#include "client_core/sign_in/enrollment_grant.h"

#include <utility>

#include "client_core/deployment.h"
#include "sign_in/answer_body.h"

namespace velkor::client_core {

namespace {

using sign_in_detail::expect_record;
using sign_in_detail::is_success;
using sign_in_detail::secret_field;
using sign_in_detail::success_json;
using sign_in_detail::without_trailing_slashes;

}  // namespace

// Gives a context only for the built-in API origin, compared without trailing slashes. Any other
// origin gets nullopt, because the console origin used for the link belongs to the built-in
// deployment.
std::optional<PlansContext> enrollment_plans_context(std::string_view api_origin, std::string_view org_id) {
  if (without_trailing_slashes(api_origin) != built_in_api_origin()) return std::nullopt;
  // The id becomes a segment of the billing link's path.
  return PlansContext{built_in_console_origin(), encode_path_segment(org_id)};
}

boost::asio::awaitable<std::expected<std::string, PlatformRequestError>> request_enrollment_grant(
    SignedInCredential credential, std::string org_id, std::string workspace_id, std::string machine_name) {
  nlohmann::ordered_json body;
  body["name"] = std::move(machine_name);
  // Both ids are encoded so that a character such as '/' in one cannot change which path is
  // called. Only access_token is moved out of the credential; its platform is still needed below,
  // and org_id is left intact for the error classification.
  const PlatformCall call{"POST",
                          "/api/organizations/" + encode_path_segment(org_id) + "/workspaces/" +
                              encode_path_segment(workspace_id) + "/compute-enrollment-grants",
                          std::move(credential.access_token), std::move(body)};
  // The reference stays valid across the waits because credential is a by-value parameter and
  // lives in the coroutine frame.
  const ApiClient& platform = credential.platform;
  auto answer = co_await platform.http->send(build_platform_request(platform.origin, call));
  if (!answer) co_return std::unexpected(PlatformRequestError::Transport{answer.error().text()});
  if (!is_success(answer->status)) {
    co_return std::unexpected(
        classify_api_error(read_error_body(*answer), enrollment_plans_context(platform.origin, org_id)));
  }
  // Read here rather than through the generic answer reader: the body holds the grant, and a body
  // cut short must not end up quoted in the error.
  auto json = success_json(*answer, platform.http->options().max_body_bytes);
  if (!json)
    co_return std::unexpected(PlatformRequestError::Protocol{"invalid response body: " + json.error()});
  if (auto record = expect_record(*json, "IssuedGrant"); !record)
    co_return std::unexpected(PlatformRequestError::Protocol{"invalid response body: " + record.error()});
  auto token = secret_field(*json, "token");
  if (!token)
    co_return std::unexpected(PlatformRequestError::Protocol{"invalid response body: " + token.error()});
  co_return std::move(*token);
}

}  // namespace velkor::client_core
