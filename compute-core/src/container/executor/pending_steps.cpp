// Steps whose engine work lands with the inspection and removal code; until then each
// refuses, so a start ends with a clear failure instead of half-made objects.
#include "executor_ops.h"

namespace velkor::compute_core::container {
namespace {

std::unexpected<InstanceError> not_built(std::string_view what) {
  return std::unexpected(InstanceError{std::string(what) + " is not built yet", std::nullopt});
}

}  // namespace

Step<std::optional<InspectedInstanceContainer>> inspect_container(ContainerExecutor&, std::string) {
  co_return not_built("container inspection");
}
Step<void> remove_container(ContainerExecutor&, std::string) {
  co_return not_built("container removal");
}
Step<void> start_container(ContainerExecutor&, std::string) {
  co_return not_built("container start");
}
boost::asio::awaitable<StorageClass> engine_storage(ContainerExecutor&) {
  co_return StorageClass::kOtherStorage;
}

}  // namespace velkor::compute_core::container
