/*
 * Builds a platform handle for one Instance from the context and sends two kinds of request
 * through it, for a registry pull token and for a create exchange. Each request makes its own
 * handle, so it uses the token and image reference the context holds at that moment. A failed
 * answer passes through instance_error, so callers see only the executor's error type.
 */
#include "compute_core/executor/create_context.h"

namespace velkor::compute_core {

InstancePlatformAccess CreateContext::platform_access() const {
  InstancePlatformAccess access{
      .api = platform.api, .instance_id = entry.instance_id, .registry_host = registry_host};
  // An empty token is not copied, which leaves the handle's field at its default.
  if (!platform.access_token.empty()) access.api_access_token = platform.access_token;
  if (entry.workload) access.oci_reference = entry.workload->oci_reference;
  return access;
}

boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, InstanceError>>
CreateContext::request_registry_pull_token() const {
  // Bound to a name: the handle must outlive the call it makes.
  const auto access = platform_access();
  auto answer = co_await access.request_registry_pull_token();
  if (!answer) co_return std::unexpected(instance_error(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<CreateExchange, InstanceError>> CreateContext::request_create_exchange()
    const {
  const auto access = platform_access();
  auto answer = co_await access.request_create_exchange();
  if (!answer) co_return std::unexpected(instance_error(answer.error()));
  co_return std::move(*answer);
}

InstanceError instance_error(const StartFailure& failure) {
  // Stays empty when the failure names no reason; the detail is carried over either way.
  std::optional<RuntimeErrorReason> reason;
  if (failure.reason) {
    switch (*failure.reason) {
      case StartFailureReason::kUnauthorized:
        reason = RuntimeErrorReason::kUnauthorized;
        break;
      case StartFailureReason::kConnectionUnavailable:
        reason = RuntimeErrorReason::kConnectionUnavailable;
        break;
    }
  }
  return InstanceError{failure.detail, reason};
}

}  // namespace velkor::compute_core
