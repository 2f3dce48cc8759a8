// The start of an Instance: kept or rebuilt, pulled, created, verified and started.
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<InstanceExecutor::Outcome> ContainerExecutor::start_instance(
    const RuntimeContractEntry&, std::optional<CreateContext>, const InstanceObservation&) {
  co_return std::unexpected(InstanceError{"container starts are not built yet", std::nullopt});
}

}  // namespace velkor::compute_core::container
