// What this Compute manages: Instances with containers or agent volumes, and declared volumes.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::list_managed_instances() {
  co_return std::unexpected(std::string("listing is not built yet"));
}

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::list_declared_volumes() {
  co_return std::unexpected(std::string("listing is not built yet"));
}

}  // namespace velkor::compute_core::container
