#pragma once

// What the interface observes of the compute daemon: whether this machine is enrolled and running
// (`ComputeStatus`) and whether the platform is reachable from it (`Reachability`). The supervisor
// owns both watches; each daemon run writes them.

#include <string>
#include <string_view>
#include <variant>

#include "client_core/command_error.h"
#include "compute_core/identity/persisted_compute_state.h"

namespace velkor::compute_core {

// The running machine as the interface shows it.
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

// Whether the platform is reachable from this machine, judged by successful contact.
enum class Reachability {
  kUnknown,  // no judgement: the daemon is starting or has ended
  kReachable,
  kUnreachable,
};

// "unknown", "reachable" or "unreachable", as the interface shows it.
std::string_view reachability_text(Reachability reachability);

}  // namespace velkor::compute_core
