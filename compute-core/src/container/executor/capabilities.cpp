// What the engine can do, as capabilities.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<std::vector<Capability>> ContainerExecutor::capabilities() {
  co_return std::vector<Capability>{};
}

}  // namespace velkor::compute_core::container
