#pragma once

// The shared runtime volume that desks mount read-only at /opt/velkor, and the desk start: before a
// desk starts, the runtime version chosen for it is written into its /etc/velkor and the hand-over
// is recorded in the runtime pin store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/executor_state.h"
#include "compute_core/container/provenance.h"
#include "container/file_lock.h"
#include "container/runtime_pins.h"

namespace velkor::compute_core::docker {

inline constexpr std::string_view kRuntimeMountPoint = "/opt/velkor";
inline constexpr std::string_view kRuntimeVersionLabel = "velkor.runtime_version";
inline constexpr std::string_view kRuntimeRecordLabel = "velkor.runtime.record";

// "velkor-runtime-{compute id}".
std::string runtime_volume_name(std::string_view compute_id);

struct RuntimeVolumeOk {};
struct RuntimeVolumeKeep {};  // the volume could not be inspected
struct RuntimeVolumeLost {
  std::string reason;
};
using RuntimeVolumeVerdict = std::variant<RuntimeVolumeOk, RuntimeVolumeKeep, RuntimeVolumeLost>;

// One inspection of the volume the filled state names.
boost::asio::awaitable<RuntimeVolumeVerdict> check_runtime_volume(ExecutorState& executor,
                                                                  RuntimeFillState::Filled filled);

// Filled -> Lost, only for exactly that volume and version; logs once.
void report_runtime_volume_lost(runtime::WatchSender<RuntimeFillState>& fill,
                                const RuntimeFillState::Filled& filled, std::string_view reason);

// What the desk start reads of a container's inspection.
struct DeskMount {
  std::string name;
  std::string destination;
  bool rw = true;
};
struct DeskInspection {
  InspectedContainer container;
  std::vector<DeskMount> mounts;
};

// Reads GET /containers/{id}/json; none when the answer is no object.
std::optional<DeskInspection> read_desk_inspection(std::string_view body);

// None when the desk can start on the runtime volume, else why not.
std::optional<std::string> classify_runtime_container(const ProvenanceKeyHolder& holder,
                                                      std::string_view compute_id,
                                                      const DeskInspection& desk);

// A ustar archive of the one file "runtime-version" holding the version and a line feed.
std::string runtime_version_archive(std::string_view version);

struct PinKeepAsIs {
  std::string reason;  // empty: nothing to say
};
struct PinWriteVersion {
  std::string version;
};
struct PinFailed {
  std::string error;
};
using PinDecision = std::variant<PinKeepAsIs, PinWriteVersion, PinFailed>;

// Blocking: choose the version to write into the desk, under the store lock.
PinDecision pin_pending_version(const std::filesystem::path& store, std::string_view container_id,
                                const std::optional<std::string>& label_version, const runtime::Clock& clock);
// Blocking: pending -> confirmed when the record still holds `version` as pending.
bool confirm_runtime_pin(const std::filesystem::path& store, std::string_view container_id,
                         std::string_view version, const runtime::Clock& clock);

// POST /containers/{container}/start; "start {} failed: {}" with `start_failed`.
boost::asio::awaitable<std::expected<void, InstanceError>> start_container(ExecutorState& executor,
                                                                           std::string container);

// The desk start protocol: the start's result (its failure `start_failed`), or why the desk was not
// started (no reason). A blocking step that throws fails as that step does.
boost::asio::awaitable<std::expected<void, InstanceError>> start_on_runtime(ExecutorState& executor,
                                                                            std::string instance_id,
                                                                            std::string container);

}  // namespace velkor::compute_core::docker
