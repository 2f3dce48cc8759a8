// The pure steps of a container start: port slices and their conflicts, and the create's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "compute_core/container/container_settings.h"
#include "container/host_config.h"
#include "disk/disk_guard.h"

namespace velkor::compute_core::container {

// The lowest slice of the pool whose index is not in `unusable`. Error: "UDP port pool {}-{} is full:
// all {} slices of 16 ports are claimed".
std::expected<UdpSlice, std::string> allocate_slice(const PortPool& pool,
                                                    const std::set<std::size_t>& unusable);

// The first run of digits directly after a colon of `text` that reads as a port within `slice`.
std::optional<std::uint16_t> held_port_in_text(std::string_view text, const UdpSlice& slice);

// Whether a start failure says a host port is taken: "address already in use", "only one usage of each
// socket address", "forbidden by its access permissions", or the engine's "port is already allocated"
// (another container holds it), in any letter case.
bool port_conflict_text(std::string_view text);

// The `Id` of the engine's answer to a container create: 64 lower-case hex digits.
std::expected<std::string, std::string> created_container_id(std::string_view body);

// The guard's verdict for a create at `now`. A guard whose owner turned it off has room. Low: a
// filesystem of the engine's storage is paused, or a fresh measurement found one below its floor.
// Unmeasured, with why: nothing measured yet, the last measurement failed, or it is stale or older
// than the readings' maximum age; no reading is never room.
struct DiskAdmission {
  enum class Kind { kRoom, kLow, kUnmeasured };
  Kind kind = Kind::kRoom;
  std::string why;  // for kUnmeasured
  bool operator==(const DiskAdmission&) const = default;
};
DiskAdmission disk_admission(const DiskGuardView& guard, runtime::Clock::time_point now);

}  // namespace velkor::compute_core::container
