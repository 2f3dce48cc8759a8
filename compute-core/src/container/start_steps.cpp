/*
 * Makes the small decisions around creating and starting a container: which UDP slice to use,
 * whether an engine error is about a port, which id a new container got, and whether the disks
 * leave room. The functions keep no state and send no requests; the caller passes in the claimed
 * slices, the engine's texts, the disk readings and the time.
 */
#include "container/start_steps.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "container/runtime_pins.h"

namespace velkor::compute_core::container {

// Takes the lowest usable index: with three slices and {0, 2} unusable, the result is slice 1.
std::expected<UdpSlice, std::string> allocate_slice(const PortPool& pool,
                                                    const std::set<std::size_t>& unusable) {
  const std::size_t count = pool.instances();
  for (std::size_t index = 0; index < count; ++index) {
    if (!unusable.contains(index)) return slice_ports(pool, index);
  }
  return std::unexpected(fmt::format("UDP port pool {}-{} is full: all {} slices of {} ports are claimed",
                                     pool.start, pool.end, count, kPortsPerInstance));
}

std::optional<std::uint16_t> held_port_in_text(std::string_view text, const UdpSlice& slice) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t end = colon + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const auto port = common::parse_decimal<std::uint16_t>(text.substr(colon + 1, end - colon - 1));
    if (port && *port >= slice.first && *port <= slice.last) return *port;
  }
  return std::nullopt;
}

bool port_conflict_text(std::string_view text) {
  // The phrases below are in lower case, so the text is lowered before the search.
  const std::string lower = common::ascii_lower(text);
  for (const std::string_view words : {"address already in use", "only one usage of each socket address",
                                       "forbidden by its access permissions", "port is already allocated"}) {
    if (lower.find(words) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::string, std::string> created_container_id(std::string_view body) {
  auto parsed = common::parse_json_strict(body, 64 * 1024);
  if (!parsed || !parsed->is_object()) return std::unexpected("the engine's answer is not a JSON object");
  const auto id = parsed->find("Id");
  // The type is tested before get, which would throw on a value that is no string.
  if (id == parsed->end() || !id->is_string() || !docker::is_container_id(id->get<std::string>())) {
    return std::unexpected("the engine's answer names no container id");
  }
  return id->get<std::string>();
}

DiskAdmission disk_admission(const DiskGuardView& guard, runtime::Clock::time_point now) {
  using Kind = DiskAdmission::Kind;
  if (guard.policy.mode == DiskFloorMode::kOff) return {Kind::kRoom, {}};
  // Paused work decides before the reading is looked at, so the answer stays kLow even when the
  // measurement is missing, failed or old.
  if (!guard.paused.empty()) return {Kind::kLow, {}};
  if (std::holds_alternative<std::monostate>(guard.last_measurement))
    return {Kind::kUnmeasured, "nothing is measured yet"};
  if (const auto* failed = std::get_if<DiskMeasurementFailed>(&guard.last_measurement))
    return {Kind::kUnmeasured, failed->error};
  const auto& measured = std::get<DiskMeasurement>(guard.last_measurement);
  // A reading stamped later than `now` counts as age zero instead of giving a negative age.
  const auto age = measured.taken_at >= now ? runtime::Clock::duration::zero() : now - measured.taken_at;
  // A reading exactly kDiskReadingMaxAge old is still used, unless it is marked stale, which
  // rejects it at any age.
  if (measured.stale || age > kDiskReadingMaxAge) {
    return {Kind::kUnmeasured, fmt::format("the last reading is {} s old",
                                           std::chrono::duration_cast<std::chrono::seconds>(age).count())};
  }
  const bool below =
      std::ranges::any_of(assess_disks(guard.policy, measured.filesystems),
                          [](const DiskAssessment& a) { return a.state == DiskState::kBelowFloor; });
  return {below ? Kind::kLow : Kind::kRoom, {}};
}

}  // namespace velkor::compute_core::container
