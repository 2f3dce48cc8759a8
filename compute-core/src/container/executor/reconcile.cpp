// The container decision of a reconcile pass.
#include "compute_core/container/container_decision.h"
#include "compute_core/container/container_executor.h"

namespace velkor::compute_core::container {

InstanceExecutor::Task<std::expected<InstanceObservation, InstanceError>>
ContainerExecutor::reconcile_instance(const RuntimeContractEntry&) {
  co_return InstanceObservation{InstanceObservation::Unavailable{}};
}

bool ContainerExecutor::needs_apply(const InstanceObservation& observation,
                                    const RuntimeContractEntry& entry) const {
  return decision_out_of_date(observation, entry);
}

}  // namespace velkor::compute_core::container
