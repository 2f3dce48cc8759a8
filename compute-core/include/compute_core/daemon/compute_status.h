#pragma once

// What the interface observes of the compute daemon: whether this machine is enrolled and running.
// The supervisor owns the status watch; each daemon run writes it. Beside it the interface watches
// `Reachability` (reachability/reachability.h).

#include <utility>
#include <variant>

#include "client_core/command_error.h"
#include "compute_core/identity/compute_identity.h"

namespace velkor::compute_core {

struct ComputeStatus {
  // No compute state is stored (also the value before the supervisor has started).
  struct NotEnrolled {
    bool operator==(const NotEnrolled&) const = default;
  };
  struct Running {
    ComputeIdentity identity;
    bool operator==(const Running&) const = default;
  };
  // The daemon cannot run; `needs_recovery` tells the interface to offer the recovery form.
  struct Failed {
    client_core::CommandError failure;
    bool needs_recovery = false;
    bool operator==(const Failed&) const = default;
  };

  std::variant<NotEnrolled, Running, Failed> value;

  static ComputeStatus not_enrolled() { return {NotEnrolled{}}; }
  static ComputeStatus running(ComputeIdentity identity) { return {Running{std::move(identity)}}; }
  static ComputeStatus failed(client_core::CommandError failure, bool needs_recovery) {
    return {Failed{std::move(failure), needs_recovery}};
  }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const ComputeStatus&) const = default;
};

}  // namespace velkor::compute_core
