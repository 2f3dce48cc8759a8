// The records that travel through the InstanceExecutor operations: what an executor can do, what it
// observed of an Instance, why an operation failed, and the shared states it hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.h"

namespace velkor::compute_core {

// Something an executor can do: "container_runtime" and "isolated_networks" (container executor),
// "desktop_capture" (host access).
struct Capability {
  std::string kind;
  std::string version;
  bool operator==(const Capability&) const = default;
};

// Why an executor operation failed, as the runtime report carries it (`errorReason`).
enum class RuntimeErrorReason {
  kUnauthorized,
  kNotFound,
  kRegistryUnreachable,
  kExited,
  kCreateRefused,
  kStartFailed,
  kSlugHeld,
  kNetworkHeld,
  kConnectionUnavailable,
  kUnhealthy,
  kNetworkUnconverged,
  kVolumeRefused,
  kDiskLow,
};

// "unauthorized", "not_found", "registry_unreachable", "exited", "create_refused", "start_failed",
// "slug_held", "network_held", "connection_unavailable", "unhealthy", "network_unconverged",
// "volume_refused", "disk_low".
std::string_view wire_text(RuntimeErrorReason reason);

// The failure of an executor operation. The detail may hold an engine's own text: it is logged, and
// never reaches a runtime report except through the fixed sentences the reconcile pass picks.
struct InstanceError {
  std::string detail;
  std::optional<RuntimeErrorReason> reason;

  const std::string& text() const { return detail; }
  bool operator==(const InstanceError&) const = default;
};

// What the container decision says of a stopped container: start it unchanged, recreate it (the
// text says why), or wait for a lent device that went missing less than a minute ago.
struct StoppedVerdict : common::VariantAccess<StoppedVerdict> {
  struct Keep {
    bool operator==(const Keep&) const = default;
  };
  struct Rebuild {
    std::string reason;
    bool operator==(const Rebuild&) const = default;
  };
  struct AwaitDevice {
    std::string device;
    bool operator==(const AwaitDevice&) const = default;
  };
  using Kind = std::variant<Keep, Rebuild, AwaitDevice>;

  template <class V>
  requires common::OneOf<V, Keep, Rebuild, AwaitDevice> StoppedVerdict(V&& v) : kind(std::forward<V>(v)) {}
  StoppedVerdict() = default;

  bool operator==(const StoppedVerdict&) const = default;
  Kind kind;
};

// What `reconcile_instance` answers about one Instance.
struct InstanceObservation : common::VariantAccess<InstanceObservation> {
  // Nothing runs for the Instance (no container, or host access not serving).
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  // `spec` is the recorded spec text of its container, when it has one. `foreign`: the container of
  // the Instance's name lacks this Compute's labels for it, so it is held, not the Instance running:
  // its report is the refusal a held container's start gets, and nothing is done to it.
  struct Running {
    std::optional<std::string> spec;
    bool foreign = false;
    bool operator==(const Running&) const = default;
  };
  // Runs but fails its health checks.
  struct Unhealthy {
    std::optional<std::string> spec;
    bool foreign = false;
    bool operator==(const Unhealthy&) const = default;
  };
  // A container exists and does not run. `runtime_state_missing`: the container's runtime state file
  // ("/var/lib/velkor/runtime-identity.json") is missing.
  struct Stopped {
    StoppedVerdict verdict;
    std::optional<std::string> spec;
    bool runtime_state_missing = false;
    bool operator==(const Stopped&) const = default;
  };
  // The executor cannot reach what would run it, or no executor serves the entry.
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  // The person at the machine switched this kind of Instance off locally.
  struct Blocked {
    bool operator==(const Blocked&) const = default;
  };
  using Kind = std::variant<Absent, Running, Unhealthy, Stopped, Unavailable, Blocked>;

  template <class V>
  requires common::OneOf<V, Absent, Running, Unhealthy, Stopped, Unavailable, Blocked> InstanceObservation(
      V&& v)
      : kind(std::forward<V>(v)) {}

  bool operator==(const InstanceObservation&) const = default;
  Kind kind;
};

// The runtime versions of a desk: the one recorded for it and the one of the current fill. Absent
// as a whole when neither is known.
struct DeskRuntimeView {
  std::optional<std::string> pinned;
  std::optional<std::string> current;
  bool operator==(const DeskRuntimeView&) const = default;
};

// What one network convergence found; each set sorted, each id once.
struct NetworkConvergence {
  // Instances whose container did not reach its planned endpoints, or that sit on a network the
  // executor does not manage while they need isolation or attachments.
  std::set<std::string> unconverged;
  // Instances whose container runs and for which a connect request was sent and failed.
  std::set<std::string> connect_refused;
  bool operator==(const NetworkConvergence&) const = default;
};

enum class FillFailure {
  kImageUnavailable,
  kArtifactUnavailable,
  kVerificationFailed,
  kPlatformUnsupported,
  kFillFailed,
};

// "image unavailable", "artifact unavailable", "verification failed", "platform unsupported",
// "fill failed".
std::string_view text(FillFailure failure);

// The fill of the shared runtime volume.
struct RuntimeFillState : common::VariantAccess<RuntimeFillState> {
  // No fill known; the value an executor starts with.
  struct NoFill {
    bool operator==(const NoFill&) const = default;
  };
  struct Filling {
    std::string version;
    bool operator==(const Filling&) const = default;
  };
  struct Filled {
    std::string volume_name;
    std::string version;
    bool operator==(const Filled&) const = default;
  };
  // The filled volume went away; new desks wait for a refill.
  struct Lost {
    std::string version;
    bool operator==(const Lost&) const = default;
  };
  // New desks use the client inside their image.
  struct FillFailed {
    std::string version;
    FillFailure failure = FillFailure::kFillFailed;
    bool operator==(const FillFailed&) const = default;
  };
  using Kind = std::variant<NoFill, Filling, Filled, Lost, FillFailed>;

  template <class V>
  requires common::OneOf<V, NoFill, Filling, Filled, Lost, FillFailed> RuntimeFillState(V&& v)
      : kind(std::forward<V>(v)) {}
  RuntimeFillState() = default;

  bool operator==(const RuntimeFillState&) const = default;
  Kind kind;
};

}  // namespace velkor::compute_core
