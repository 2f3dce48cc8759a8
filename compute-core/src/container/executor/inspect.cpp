// Inspection and verification of an Instance's container.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<std::optional<std::string>> ContainerExecutor::inspect_instance(
    const RuntimeContractEntry&) {
  co_return std::nullopt;
}

}  // namespace velkor::compute_core::container
