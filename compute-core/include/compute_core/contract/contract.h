// The runtime contract: the platform's statement of which Instances this Compute must run and in
// which desired state, with a few per-Compute switches. The runtime sync reads one per pass (GET
// /api/compute/instances) and drops it when the pass ends; nothing here is ever written or stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::compute_core {

// The only runtime protocol version this agent speaks (contract, runtime report, placement).
inline constexpr std::uint32_t kRuntimeProtocolVersion = 1;

enum class WorkloadKind { kDesk, kService };
enum class DesiredRuntimeState { kStarted, kStopped };
enum class PortProtocol { kTcp, kUdp };

// The wire texts: "desk", "service"; "started", "stopped"; "tcp", "udp".
std::string_view wire_text(WorkloadKind kind);
std::string_view wire_text(DesiredRuntimeState state);
std::string_view wire_text(PortProtocol protocol);

struct HostPort {
  std::uint16_t port = 0;
  PortProtocol protocol = PortProtocol::kTcp;
  bool operator==(const HostPort&) const = default;
};

// The container workload of an Instance.
struct WorkloadSpawn {
  std::string oci_reference;
  // The digest the platform pins; none lets the reconcile pass ask which digest the container runs.
  std::optional<std::string> digest;
  bool operator==(const WorkloadSpawn&) const = default;
};

struct SoftwareUpdateRequest {
  std::string request_id;
  std::string target_version;
  bool operator==(const SoftwareUpdateRequest&) const = default;
};

// One Instance of the contract, with every default applied.
struct RuntimeContractEntry {
  std::string instance_id;
  WorkloadKind kind = WorkloadKind::kDesk;
  std::optional<std::string> slug;
  std::vector<std::uint16_t> ports;
  std::vector<HostPort> host_ports;
  bool isolated = false;
  // Ids of isolated Instances whose own networks this Instance joins.
  std::vector<std::string> attach;
  bool hardened = false;
  std::optional<std::string> data_volume;
  std::optional<std::string> agent_volume;
  std::optional<std::string> env_revision;
  DesiredRuntimeState desired_runtime_state = DesiredRuntimeState::kStarted;
  std::uint64_t desired_state_revision = 0;
  // Echoed as `acknowledgedCommandId` in the runtime report.
  std::optional<std::string> command_id;
  // None: the Instance is host access to this desktop.
  std::optional<WorkloadSpawn> workload;

  bool operator==(const RuntimeContractEntry&) const = default;
};

struct RuntimeContract {
  std::uint32_t protocol_version = 0;
  std::optional<std::string> registry_host;
  // In the order given; two entries with one id are both kept.
  std::vector<RuntimeContractEntry> instances;
  std::optional<SoftwareUpdateRequest> software_update;
  bool disk_guard = false;
  bool disk_usage = false;

  bool operator==(const RuntimeContract&) const = default;
};

// Reads a whole answer body. Each record may be an object or an array of its values in declaration
// order; unknown members are skipped at every level; a repeated or missing required member, a number
// out of its type's range or with a fraction, an unknown enumeration text, a null where none is
// allowed, or anything after the value refuses the whole contract. The error is the reader's
// message, naming the shape ("struct RuntimeContractEntry") and the member's path; it never quotes
// the body. The protocol version is read, not checked: that is the caller's step.
enum class ContractErrorKind { kMalformed };
std::string_view kind_text(ContractErrorKind kind);
using ContractError = common::Error<ContractErrorKind>;

std::expected<RuntimeContract, ContractError> read_runtime_contract(std::string_view body);

}  // namespace velkor::compute_core
