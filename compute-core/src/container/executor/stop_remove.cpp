// Stopping an Instance's container, and removing it with its agent volume.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<InstanceExecutor::Outcome> ContainerExecutor::stop_instance(std::string) {
  co_return std::unexpected(InstanceError{"container stops are not built yet", std::nullopt});
}

InstanceExecutor::Task<InstanceExecutor::Outcome> ContainerExecutor::remove_instance(std::string) {
  co_return std::unexpected(InstanceError{"container removal is not built yet", std::nullopt});
}

}  // namespace velkor::compute_core::container
