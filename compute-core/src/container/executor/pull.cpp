// The image pull of a start, with its layer progress recorded for the runtime report.
#include "executor_ops.h"

namespace velkor::compute_core::container {

boost::asio::awaitable<std::expected<std::optional<std::string>, PullError>> pull_for_instance(
    ContainerExecutor&, std::string, std::optional<RegistryPullToken>, std::string) {
  co_return std::unexpected(PullError{PullErrorClass::kFailed, "image pulls are not built yet"});
}

}  // namespace velkor::compute_core::container
