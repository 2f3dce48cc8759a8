// The pure steps of the container decision: the one-line shape description of what the contract fixes
// for an Instance's container, built from the entry and from the container and compared as text; the
// provenance mark; the label test of ownership; whether a decision is out of date; and the hardware and
// settings check of a stopped desk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "compute_core/container/container_settings.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"
#include "container/host_config.h"
#include "container/inspected_container.h"

namespace velkor::compute_core::container {

inline constexpr std::string_view kHeldMark = " provenance=held";
inline constexpr std::string_view kLeftoverMark = " provenance=leftover";
// A lent device missing for this long rebuilds the container.
inline constexpr std::chrono::seconds kMissingDeviceGrace{60};

// The contract's side: image (with " kind=service" for a service), " network", " slug={}", " env={}",
// then for a service with host ports " host_ports={}" (sorted by bytes, joined by ","), " hardened" when
// hardened with attachments, " volume={}".
std::string describe_contract_entry(const RuntimeContractEntry& entry, std::string_view image);

// The container's side, in three parts: the head (image, kind, network, slug), the env part and the
// tail (host ports, hardening, volume).
struct ShapeDescription {
  std::string head;
  std::string env;
  std::string tail;
  std::string text() const { return head + env + tail; }
  bool operator==(const ShapeDescription&) const = default;
};

// The contract's tail alone, as `describe_contract_entry` writes it.
std::string describe_contract_tail(const RuntimeContractEntry& entry);

// None without the container's configuration or its image. `attached`: the container sits on its
// network with the expected network id. The volume part needs the entry's data volume
// ("velkor-data-{compute}-{slug}") mounted at the entry's `dataVolume` path, so a new path rebuilds.
std::optional<ShapeDescription> describe_container(const InspectedInstanceContainer& container,
                                                   const RuntimeContractEntry& entry,
                                                   std::string_view compute_id, bool attached);

// Whether the container has an endpoint on the workspace network with the workspace network's expected
// id, or on "velkor-inst-{id}" with that network's expected id.
bool network_attached(const InspectedInstanceContainer& container, std::string_view instance_id,
                      std::string_view workspace_network,
                      const std::optional<std::string>& workspace_network_id,
                      const std::optional<std::string>& instance_network_id);

enum class ProvenanceMark { kNone, kHeld, kLeftover };
std::string_view mark_text(ProvenanceMark mark);

// The description a running container reports: the contract's description when both tails agree, else
// the container's without its mark; the mark appended either way.
std::optional<std::string> running_description(const std::optional<ShapeDescription>& container,
                                               const std::optional<std::string>& contract,
                                               std::string_view contract_tail, ProvenanceMark mark);

// The head and the set of words of a shape text: the text before the first space, then every piece
// between single spaces (empty pieces included), sorted by bytes, each once.
struct ShapeText {
  std::string head;
  std::set<std::string> words;
  bool operator==(const ShapeText&) const = default;
};
ShapeText parse_shape_text(std::string_view text);

// Labels present with `velkor.managed` exactly "true", `velkor.compute_id` exactly `compute_id` and
// `velkor.instance_id` exactly `instance_id`.
bool check_container_labels(const std::map<std::string, std::string>* labels, std::string_view compute_id,
                            std::string_view instance_id);

// True when the observation no longer matches the entry and the Instance must be made or started again.
bool decision_out_of_date(const InstanceObservation& observation, const RuntimeContractEntry& entry);

// What a stopped desk's container holds of the lent hardware and settings.
struct HeldSettings {
  bool nvidia = false;
  bool dri = false;
  bool kvm = false;
  std::optional<std::int64_t> shm_size;
  std::optional<IpAddress> advertised;  // the first NAT_1TO1_IPS value, when it is one address
  bool operator==(const HeldSettings&) const = default;
};
HeldSettings held_settings(const InspectedInstanceContainer& container);

// The outcome of the check before the missing-device clock: a verdict, or a device the container holds
// and the host can no longer lend ("/dev/dri (no render node)", "/dev/kvm", "the NVIDIA runtime").
struct MissingDevice {
  std::string device;
  bool operator==(const MissingDevice&) const = default;
};
using SettingsCheck = std::variant<StoppedVerdict, MissingDevice>;

SettingsCheck check_stopped_desk(const HardwareOffer& offer, const AdvertiseSetting& advertise,
                                 const HeldSettings& held, const LendableHardware& lendable);

// The verdict for a missing device first seen at `first_seen`: `AwaitDevice` for less than a minute (or
// a first sighting later than `now`), then `Rebuild` "{} has been missing on this host for {}s".
StoppedVerdict missing_device_verdict(const MissingDevice& missing,
                                      std::chrono::steady_clock::time_point first_seen,
                                      std::chrono::steady_clock::time_point now);

}  // namespace velkor::compute_core::container
