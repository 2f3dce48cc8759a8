/*
 * Copies the identifying fields out of a compute's persisted state and gives reachability its text
 * form, where a value outside the enumeration also reads as unknown.
 */
#include "compute_core/daemon/compute_status.h"

namespace velkor::compute_core {

ComputeIdentity identity_of(const PersistedComputeState& state) {
  return {state.compute_id, state.org_id, state.workspace_id, state.public_nkey, state.api_public_origin};
}

std::string_view reachability_text(Reachability reachability) {
  switch (reachability) {
    case Reachability::kReachable:
      return "reachable";
    case Reachability::kUnreachable:
      return "unreachable";
    case Reachability::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace velkor::compute_core
