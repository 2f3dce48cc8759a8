/*
 * Copies the five identifying fields of a persisted state, leaving its seed and session behind.
 */
#include "compute_core/identity/compute_identity.h"

namespace velkor::compute_core {

ComputeIdentity identity_of(const PersistedComputeState& state) {
  return {state.compute_id, state.org_id, state.workspace_id, state.public_nkey, state.api_public_origin};
}

}  // namespace velkor::compute_core
