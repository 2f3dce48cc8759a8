#pragma once

// The running machine's identity as the interface shows it, taken from its persisted state.

#include <string>

#include "compute_core/identity/persisted_compute_state.h"

namespace velkor::compute_core {

struct ComputeIdentity {
  std::string compute_id;
  std::string org_id;
  std::string workspace_id;
  std::string public_nkey;
  std::string api_origin;

  bool operator==(const ComputeIdentity&) const = default;
};

// The identity of a persisted state; its origin is the state's `api_public_origin`.
ComputeIdentity identity_of(const PersistedComputeState& state);

}  // namespace velkor::compute_core
