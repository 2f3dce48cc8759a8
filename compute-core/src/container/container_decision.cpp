/*
 * Works out from plain data, with no Docker call, whether an Instance's container still fits its
 * contract entry. `describe_contract_entry` and `describe_container` write the same parts in the
 * same order from the two sides, and `decision_out_of_date` compares a reported text with the
 * contract's. A change to the wording, spacing or order on one side must be made on the other too,
 * or matching containers read as different. For stopped desks, `held_settings` supplies what
 * `check_stopped_desk` compares, and a `MissingDevice` result is settled by
 * `missing_device_verdict`. Nothing is remembered between calls.
 */
#include "container/container_decision.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "container/create_request.h"
#include "container/names.h"

namespace velkor::compute_core::container {
namespace {

// Sorting removes the order in which ports were listed, so both sides give the same text. The
// order is by bytes, not by number: "80/tcp" and "443/tcp" give "443/tcp,80/tcp".
std::string join_sorted(std::vector<std::string> keys) {
  std::ranges::sort(keys);
  return fmt::format("{}", fmt::join(keys, ","));
}

// A container without labels and one without this label both give nullopt, while a label set to an
// empty text gives that empty text.
std::optional<std::string> label(const InspectedInstanceContainer& container, std::string_view name) {
  const auto* labels = container.labels();
  if (labels == nullptr) return std::nullopt;
  const auto found = labels->find(std::string(name));
  if (found == labels->end()) return std::nullopt;
  return found->second;
}

// All three restrictions must be present. Capability names match in any letter case, with or
// without the "cap_" prefix, but the security option must be one of the three exact spellings and
// the sysctl exactly "0".
bool is_hardened(const InspectedHostConfig& config) {
  const bool drops_net_raw = std::ranges::any_of(config.cap_drop, [](const std::string& cap) {
    const std::string lower = common::ascii_lower(cap);
    return lower == "net_raw" || lower == "cap_net_raw";
  });
  const bool no_new_privileges = std::ranges::any_of(config.security_opt, [](const std::string& option) {
    return option == "no-new-privileges" || option == "no-new-privileges:true" ||
           option == "no-new-privileges=true";
  });
  const auto forward = config.sysctls.find("net.ipv4.ip_forward");
  return drops_net_raw && no_new_privileges && forward != config.sysctls.end() && forward->second == "0";
}

// Shared by the contract's and the container's tail so that both apply the same condition. An
// entry that is hardened but attaches nothing gets no " hardened" part on either side.
bool hardened_with_attachments(const RuntimeContractEntry& entry) {
  return entry.hardened && !entry.attach.empty();
}

}  // namespace

// The parts and their order mirror the tail built in `describe_container`, because
// `running_description` compares the two as whole strings.
std::string describe_contract_tail(const RuntimeContractEntry& entry) {
  std::string tail;
  if (entry.kind == WorkloadKind::kService && !entry.host_ports.empty()) {
    std::vector<std::string> keys;
    for (const auto& port : entry.host_ports) keys.push_back(port_key(port.port, port.protocol));
    tail += " host_ports=" + join_sorted(std::move(keys));
  }
  if (hardened_with_attachments(entry)) tail += " hardened";
  if (entry.data_volume) tail += " volume=" + *entry.data_volume;
  return tail;
}

std::string describe_contract_entry(const RuntimeContractEntry& entry, std::string_view image) {
  std::string text(image);
  if (entry.kind == WorkloadKind::kService) text += " kind=service";
  text += " network";
  if (entry.slug) text += " slug=" + *entry.slug;
  if (entry.env_revision) text += " env=" + *entry.env_revision;
  return text + describe_contract_tail(entry);
}

std::optional<ShapeDescription> describe_container(const InspectedInstanceContainer& container,
                                                   const RuntimeContractEntry& entry,
                                                   std::string_view compute_id, bool attached) {
  if (!container.config || !container.config->image) return std::nullopt;
  // From here on each part is added under the same condition and in the same place as on the
  // contract's side.
  const std::string& image = *container.config->image;
  const bool service = label(container, kKindLabel) == "service";
  ShapeDescription shape;
  // The digest is cut off, so "repo/app:1@sha256:ab" gives "repo/app:1". Without an "@", `find`
  // returns npos and the whole reference stays.
  shape.head = image.substr(0, image.find('@'));
  if (service) shape.head += " kind=service";
  if (attached) shape.head += " network";
  if (const auto slug = label(container, kSlugLabel)) shape.head += " slug=" + *slug;
  // A container with no revision label is given the entry's own revision, so the missing label
  // alone makes no difference. An entry without a revision leaves the part empty even if the
  // container has the label.
  if (entry.env_revision)
    shape.env = " env=" + label(container, kEnvRevisionLabel).value_or(*entry.env_revision);
  if (const auto& host = container.host_config) {
    if (service) {
      std::vector<std::string> keys;
      for (const auto& [key, ports] : host->port_bindings) {
        // A key with an empty binding list publishes nothing, so it is left out.
        if (!ports.empty()) keys.push_back(key);
      }
      // A service that publishes nothing has no host-ports part, as its contract side has none.
      if (!keys.empty()) shape.tail += " host_ports=" + join_sorted(std::move(keys));
    }
    // The part appears only when the entry asks for it and the container has it. Hardening the
    // entry doesn't ask for stays out of the text and so causes no mismatch.
    if (hardened_with_attachments(entry) && is_hardened(*host)) shape.tail += " hardened";
    if (entry.data_volume && entry.slug) {
      const std::string name = data_volume_name(compute_id, *entry.slug);
      // Type, source and target must all match. A bind mount at the same path, or the right volume
      // at another path, leaves the part out and makes the tails differ.
      const bool mounted = std::ranges::any_of(host->mounts, [&](const InspectedMount& mount) {
        return mount.type == "volume" && mount.source == name && mount.target == *entry.data_volume;
      });
      if (mounted) shape.tail += " volume=" + *entry.data_volume;
    }
  }
  return shape;
}

bool network_attached(const InspectedInstanceContainer& container, std::string_view instance_id,
                      std::string_view workspace_network,
                      const std::optional<std::string>& workspace_network_id,
                      const std::optional<std::string>& instance_network_id) {
  // The name alone isn't enough: a network removed and made again under the same name has a new
  // id, and an endpoint on the old one must not count. With no expected id the answer is false.
  const auto on = [&](const std::string& network, const std::optional<std::string>& expected) {
    if (!expected) return false;
    const auto found = container.networks.find(network);
    return found != container.networks.end() && found->second == *expected;
  };
  return on(std::string(workspace_network), workspace_network_id) ||
         on(instance_network_name(instance_id), instance_network_id);
}

// `kNone` gives an empty text, so callers can append the result without a test.
std::string_view mark_text(ProvenanceMark mark) {
  switch (mark) {
    case ProvenanceMark::kHeld:
      return kHeldMark;
    case ProvenanceMark::kLeftover:
      return kLeftoverMark;
    case ProvenanceMark::kNone:
      break;
  }
  return {};
}

std::optional<std::string> running_description(const std::optional<ShapeDescription>& container,
                                               const std::optional<std::string>& contract,
                                               std::string_view contract_tail, ProvenanceMark mark) {
  if (!container) return std::nullopt;
  // Only the tails are compared here; on a match the contract's head and env are taken as they
  // stand. On a mismatch the container's own text is reported, and its different tail is what
  // `decision_out_of_date` later sees.
  if (contract && container->tail == contract_tail) return *contract + std::string(mark_text(mark));
  return container->text() + std::string(mark_text(mark));
}

ShapeText parse_shape_text(std::string_view text) {
  ShapeText shape;
  const auto space = text.find(' ');
  // When there is no space, `substr(0, npos)` takes the whole text as the head and the word set
  // stays empty.
  shape.head = std::string(text.substr(0, space));
  if (space == std::string_view::npos) return shape;
  std::string_view rest = text.substr(space + 1);
  while (true) {
    const auto next = rest.find(' ');
    // Two spaces in a row or a space at the end add an empty word: "a b  c" gives head "a" and
    // words "", "b", "c".
    shape.words.emplace(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return shape;
}

bool check_container_labels(const std::map<std::string, std::string>* labels, std::string_view compute_id,
                            std::string_view instance_id) {
  if (labels == nullptr) return false;
  const auto is = [&](std::string_view name, std::string_view value) {
    const auto found = labels->find(std::string(name));
    return found != labels->end() && found->second == value;
  };
  return is(kManagedLabel, "true") && is(kComputeIdLabel, compute_id) && is(kInstanceIdLabel, instance_id);
}

bool decision_out_of_date(const InstanceObservation& observation, const RuntimeContractEntry& entry) {
  // Without a workload there is no image to describe, so there is nothing to compare with.
  if (!entry.workload) return false;
  // Points at the spec inside the observation, so the three kinds that carry one share the checks
  // below.
  const std::optional<std::string>* spec = nullptr;
  if (const auto* running = std::get_if<InstanceObservation::Running>(&observation.kind)) {
    spec = &running->spec;
  } else if (const auto* unhealthy = std::get_if<InstanceObservation::Unhealthy>(&observation.kind)) {
    spec = &unhealthy->spec;
  } else if (const auto* stopped = std::get_if<InstanceObservation::Stopped>(&observation.kind)) {
    spec = &stopped->spec;
  } else {
    return true;  // no container, unavailable, blocked
  }
  // This comes before the stopped checks, so a held container is left alone even when its verdict
  // is `Rebuild` or its runtime state is missing.
  if (*spec && spec->value().ends_with(kHeldMark)) return false;
  if (const auto* stopped = std::get_if<InstanceObservation::Stopped>(&observation.kind)) {
    // `Keep` and `AwaitDevice` are not reasons by themselves; those containers go on to the text
    // comparison.
    if (std::holds_alternative<StoppedVerdict::Rebuild>(stopped->verdict.kind) ||
        stopped->runtime_state_missing) {
      return true;
    }
  }
  // A container with no description is out of date. A leftover mark also makes the texts differ,
  // because the contract's text carries no mark.
  return !*spec || **spec != describe_contract_entry(entry, entry.workload->oci_reference);
}

HeldSettings held_settings(const InspectedInstanceContainer& container) {
  HeldSettings held;
  if (const auto& host = container.host_config) {
    // Without a host configuration these fields keep their defaults, which `check_stopped_desk`
    // reads as holding nothing.
    held.nvidia =
        std::ranges::find(host->device_request_drivers, "nvidia") != host->device_request_drivers.end();
    held.dri = std::ranges::find(host->device_host_paths, "/dev/dri") != host->device_host_paths.end();
    held.kvm = std::ranges::find(host->device_host_paths, "/dev/kvm") != host->device_host_paths.end();
    held.shm_size = host->shm_size;
  }
  if (container.config) {
    for (const std::string& item : container.config->env) {
      const auto equals = item.find('=');
      // The whole name must match, so "NAT_1TO1_IPS_X=1" is passed over. The loop stops at the
      // first match, even if its value is no single address and `advertised` stays empty.
      if (std::string_view(item).substr(0, equals) != "NAT_1TO1_IPS") continue;
      if (equals != std::string::npos)
        held.advertised = parse_ip_address(std::string_view(item).substr(equals + 1));
      break;
    }
  }
  return held;
}

// The first rule that applies decides. Settings that call for a rebuild are tested before missing
// devices, so a desk due for a rebuild anyway doesn't wait for a device to come back.
SettingsCheck check_stopped_desk(const HardwareOffer& offer, const AdvertiseSetting& advertise,
                                 const HeldSettings& held, const LendableHardware& lendable) {
  const auto rebuild = [](std::string reason) {
    return StoppedVerdict(StoppedVerdict::Rebuild{std::move(reason)});
  };
  std::optional<std::string_view> withheld;
  // `kAuto` withholds nothing, `kNone` withholds both GPU kinds, and naming one vendor withholds
  // the other's device.
  if ((offer.gpu == GpuOffer::kNone && (held.nvidia || held.dri))) withheld = "--container-gpu none";
  if (offer.gpu == GpuOffer::kNvidia && held.dri) withheld = "--container-gpu nvidia";
  if (offer.gpu == GpuOffer::kIntel && held.nvidia) withheld = "--container-gpu intel";
  if (!withheld && offer.kvm == KvmOffer::kNone && held.kvm) withheld = "--container-kvm none";
  if (withheld) return rebuild(fmt::format("{} withholds a device it holds", *withheld));

  // Compared only when a size is set. With an offer of 536870912, a container that has no size of
  // its own also differs and is reported as having "the default".
  if (offer.shm_size_bytes && held.shm_size != offer.shm_size_bytes) {
    return rebuild(fmt::format("--container-shm-size is {} bytes, it has {}", *offer.shm_size_bytes,
                               held.shm_size ? std::to_string(*held.shm_size) : std::string("the default")));
  }

  if (advertise.kind == AdvertiseSetting::Kind::kNone && held.advertised) {
    return rebuild("--container-advertise-ip none, it advertises an address");
  }
  // An empty `held.advertised` is unequal to any address, so a desk that advertises nothing is
  // rebuilt too. `kAuto` reaches neither advertise rule and accepts what the container has.
  if (advertise.kind == AdvertiseSetting::Kind::kAddress && held.advertised != advertise.address) {
    return rebuild(fmt::format("--container-advertise-ip {}, it advertises {}", advertise.address.text(),
                               held.advertised ? held.advertised->text() : std::string("none")));
  }

  // The host must be able to lend the device now; otherwise the desk isn't rebuilt for lacking it.
  if (offer.gpu == GpuOffer::kNvidia && lendable.nvidia && !held.nvidia) {
    return rebuild("--container-gpu nvidia grants a GPU it lacks and this host can lend");
  }
  if (offer.gpu == GpuOffer::kIntel && lendable.dri && !held.dri) {
    return rebuild("--container-gpu intel grants a GPU it lacks and this host can lend");
  }

  // Only the first missing device is reported, in the order render node, KVM, NVIDIA.
  if (held.dri && !lendable.dri) return MissingDevice{"/dev/dri (no render node)"};
  if (held.kvm && !lendable.kvm) return MissingDevice{"/dev/kvm"};
  if (held.nvidia && !lendable.nvidia) return MissingDevice{"the NVIDIA runtime"};
  return StoppedVerdict(StoppedVerdict::Keep{});
}

StoppedVerdict missing_device_verdict(const MissingDevice& missing,
                                      std::chrono::steady_clock::time_point first_seen,
                                      std::chrono::steady_clock::time_point now) {
  if (first_seen > now) return StoppedVerdict::AwaitDevice{missing.device};
  // The cast drops fractions: 59.9 seconds count as 59 and still wait, while exactly 60 rebuilds
  // and is reported as "60s".
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - first_seen);
  if (elapsed >= kMissingDeviceGrace) {
    return StoppedVerdict::Rebuild{
        fmt::format("{} has been missing on this host for {}s", missing.device, elapsed.count())};
  }
  return StoppedVerdict::AwaitDevice{missing.device};
}

}  // namespace velkor::compute_core::container
