#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "compute_core/identity/persisted_compute_state.h"

namespace velkor::compute_core {

// The failure of the compute state store.
struct StoreError : common::VariantAccess<StoreError> {
  struct Backend {
    std::string message;
    bool operator==(const Backend&) const = default;
  };
  struct Corrupt {
    std::string message;
    bool operator==(const Corrupt&) const = default;
  };
  struct CannotStoreHere {
    std::string message;
    bool operator==(const CannotStoreHere&) const = default;
  };
  // The state file decoded fine but the credential store holds no seed; recovery needs the state.
  struct MissingMachineKey {
    std::string message;
    PersistedComputeState state;
    bool operator==(const MissingMachineKey&) const = default;
  };

  using Kind = std::variant<Backend, Corrupt, CannotStoreHere, MissingMachineKey>;

  template <class V>
  requires common::OneOf<V, Backend, Corrupt, CannotStoreHere, MissingMachineKey> StoreError(V&& v)
      : kind(std::forward<V>(v)) {}

  std::string text() const;

  bool operator==(const StoreError&) const = default;

  Kind kind;
};

}  // namespace velkor::compute_core
