// Removal of an archived Instance's declared volumes.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::remove_archived_volumes(std::string) {
  co_return std::unexpected(std::string("volume removal is not built yet"));
}

}  // namespace velkor::compute_core::container
