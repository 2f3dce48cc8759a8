/*
 * Turns the JSON of a runtime contract into a RuntimeContract and gives the wire texts of its
 * enumerations. Each record has a member list, a Shape over it and a reader that fills the struct
 * by index into that list, so the three have to change together. The readers nest: read_contract
 * calls read_entry for each instance, which calls the readers for ports and workload, and the
 * first fault ends the whole read. A body given as text goes through the strict parser first; JSON
 * that is already parsed enters at read_runtime_contract_json.
 */
#include "compute_core/contract/contract.h"

#include <algorithm>
#include <array>

#include "client_core/http_client.h"
#include "common/json.h"
#include "contract/contract_json.h"
#include "contract/wire_reader.h"

namespace velkor::compute_core {

namespace {

using wire::Json;
using wire::Members;
using wire::Read;
using wire::Shape;

// A text and its value share an index: "service" is found at 1 and reads as kKinds[1], kService.
// wire_text goes the other way and uses the enumerator's own number as the index, so the
// enumeration must be numbered from 0 in this same order. The same holds for the two pairs below.
constexpr std::array<std::string_view, 2> kKindTexts{"desk", "service"};
constexpr std::array<WorkloadKind, 2> kKinds{WorkloadKind::kDesk, WorkloadKind::kService};
constexpr std::array<std::string_view, 2> kDesiredTexts{"started", "stopped"};
constexpr std::array<DesiredRuntimeState, 2> kDesired{DesiredRuntimeState::kStarted,
                                                      DesiredRuntimeState::kStopped};
constexpr std::array<std::string_view, 2> kProtocolTexts{"tcp", "udp"};
constexpr std::array<PortProtocol, 2> kProtocols{PortProtocol::kTcp, PortProtocol::kUdp};

// Member lists in declaration order: the order of the array form.
constexpr std::array<std::string_view, 2> kHostPortMembers{"port", "protocol"};
constexpr std::array<std::string_view, 2> kWorkloadMembers{"ociReference", "digest"};
constexpr std::array<std::string_view, 2> kUpdateMembers{"requestId", "targetVersion"};
// Positions matter twice: as the places in the array form and as the indexes read_entry uses. A
// name inserted in the middle shifts all later ones in both.
constexpr std::array<std::string_view, 15> kEntryMembers{"instanceId",
                                                         "kind",
                                                         "slug",
                                                         "ports",
                                                         "hostPorts",
                                                         "isolated",
                                                         "attach",
                                                         "hardened",
                                                         "dataVolume",
                                                         "agentVolume",
                                                         "envRevision",
                                                         "desiredRuntimeState",
                                                         "desiredStateRevision",
                                                         "commandId",
                                                         "workload"};
constexpr std::array<std::string_view, 6> kContractMembers{"protocolVersion", "registryHost", "instances",
                                                           "softwareUpdate",  "diskGuard",    "diskUsage"};

// The array form must reach the last member that it may not leave out.
const Shape kHostPortShape{"struct HostPort", kHostPortMembers, 2};
// Minimum and member count are equal, so the array form needs exactly two values; a workload
// without a digest writes null there, while the object form may drop the key.
const Shape kWorkloadShape{"struct WorkloadSpawn", kWorkloadMembers, 2};
const Shape kUpdateShape{"struct SoftwareUpdateRequest", kUpdateMembers, 2};
const Shape kEntryShape{"struct RuntimeContractEntry", kEntryMembers, 15};
// Arrays of three to six values are accepted. With four, softwareUpdate is read and the two disk
// flags keep their defaults; a missing registry host still needs a null in second place so that
// the instances stay third.
const Shape kContractShape{"struct RuntimeContract", kContractMembers, 3};

Read<WorkloadKind> read_kind(const Json& v) {
  return wire::read_variant<WorkloadKind>(v, kKindTexts, kKinds);
}
Read<DesiredRuntimeState> read_desired(const Json& v) {
  return wire::read_variant<DesiredRuntimeState>(v, kDesiredTexts, kDesired);
}
Read<PortProtocol> read_protocol(const Json& v) {
  return wire::read_variant<PortProtocol>(v, kProtocolTexts, kProtocols);
}

Read<HostPort> read_host_port(const Json& value) {
  return wire::read_record<HostPort>(value, kHostPortShape, [](wire::Filler& fill, HostPort& out) {
    fill.required(0, out.port, wire::read_uint<std::uint16_t>);
    fill.required(1, out.protocol, read_protocol);
  });
}

Read<WorkloadSpawn> read_workload(const Json& value) {
  return wire::read_record<WorkloadSpawn>(value, kWorkloadShape, [](wire::Filler& fill, WorkloadSpawn& out) {
    fill.required(0, out.oci_reference, wire::read_string);
    fill.nullable(1, out.digest, wire::read_string);
  });
}

Read<SoftwareUpdateRequest> read_update(const Json& value) {
  return wire::read_record<SoftwareUpdateRequest>(value, kUpdateShape,
                                                  [](wire::Filler& fill, SoftwareUpdateRequest& out) {
                                                    fill.required(0, out.request_id, wire::read_string);
                                                    fill.required(1, out.target_version, wire::read_string);
                                                  });
}

Read<std::vector<std::uint16_t>> read_ports(const Json& v) {
  return wire::read_list(v, wire::read_uint<std::uint16_t>);
}
Read<std::vector<HostPort>> read_host_ports(const Json& v) {
  return wire::read_list(v, read_host_port);
}
Read<std::vector<std::string>> read_strings(const Json& v) {
  return wire::read_list(v, wire::read_string);
}

// An object needs only instanceId, desiredRuntimeState and desiredStateRevision. The nullable
// members read as none when absent or null. The defaulted ones keep the struct's initial value
// when absent but refuse null, so "ports": null is a fault while leaving out "ports" is not. The
// array form must carry all 15 values, so there each defaulted member needs a real one.
Read<RuntimeContractEntry> read_entry(const Json& value) {
  return wire::read_record<RuntimeContractEntry>(
      value, kEntryShape, [](wire::Filler& fill, RuntimeContractEntry& out) {
        fill.required(0, out.instance_id, wire::read_string);
        fill.defaulted(1, out.kind, read_kind);
        fill.nullable(2, out.slug, wire::read_string);
        fill.defaulted(3, out.ports, read_ports);
        fill.defaulted(4, out.host_ports, read_host_ports);
        fill.defaulted(5, out.isolated, wire::read_bool);
        fill.defaulted(6, out.attach, read_strings);
        fill.defaulted(7, out.hardened, wire::read_bool);
        fill.nullable(8, out.data_volume, wire::read_string);
        fill.nullable(9, out.agent_volume, wire::read_string);
        fill.nullable(10, out.env_revision, wire::read_string);
        fill.required(11, out.desired_runtime_state, read_desired);
        fill.required(12, out.desired_state_revision, wire::read_uint<std::uint64_t>);
        fill.nullable(13, out.command_id, wire::read_string);
        fill.nullable(14, out.workload, read_workload);
      });
}

// The protocol version is read but not compared with a supported one here. An empty instance list
// is valid, but the list itself must be present, so a missing one is not mistaken for having no
// instances.
Read<RuntimeContract> read_contract(const Json& value) {
  return wire::read_record<RuntimeContract>(
      value, kContractShape, [](wire::Filler& fill, RuntimeContract& out) {
        fill.required(0, out.protocol_version, wire::read_uint<std::uint32_t>);
        fill.nullable(1, out.registry_host, wire::read_string);
        fill.required(2, out.instances, [](const Json& v) { return wire::read_list(v, read_entry); });
        fill.nullable(3, out.software_update, read_update);
        fill.defaulted(4, out.disk_guard, wire::read_bool);
        fill.defaulted(5, out.disk_usage, wire::read_bool);
      });
}

}  // namespace

// The cast value is used as an index without a range check, so the argument must be one of the
// declared enumerators. The returned view points at a string literal and stays valid.
std::string_view wire_text(WorkloadKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}
std::string_view wire_text(DesiredRuntimeState state) {
  return kDesiredTexts[static_cast<std::size_t>(state)];
}
std::string_view wire_text(PortProtocol protocol) {
  return kProtocolTexts[static_cast<std::size_t>(protocol)];
}

std::expected<RuntimeContract, std::string> read_runtime_contract_json(const nlohmann::json& value) {
  auto contract = read_contract(value);
  if (!contract) return std::unexpected(contract.error().text());
  return std::move(*contract);
}

std::string_view kind_text(ContractErrorKind) {
  return {};
}

// Text that does not parse and JSON of the wrong shape both come back as kMalformed; only the
// message tells them apart. The strict parse has to come first because Members::open relies on
// keys being unique.
std::expected<RuntimeContract, ContractError> read_runtime_contract(std::string_view body) {
  // The bound is the platform client's: a contract never arrives larger than that.
  auto json = common::parse_json_strict(body, client_core::kMaxResponseBody);
  if (!json) return common::fail(ContractErrorKind::kMalformed, json.error().to_string());
  auto contract = read_runtime_contract_json(*json);
  if (!contract) return common::fail(ContractErrorKind::kMalformed, std::move(contract.error()));
  return std::move(*contract);
}

}  // namespace velkor::compute_core
