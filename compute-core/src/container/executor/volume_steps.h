// Engine and record steps that the Instance volumes, the declared volumes and the removal of an
// archived Instance's volumes share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "container/volume_plan.h"
#include "container/volume_records.h"
#include "executor_ops.h"

namespace velkor::compute_core::container {

// GET /volumes/{name}: none on 404; "inspect volume {} failed: {}" for any other failure.
Step<std::optional<EngineVolume>> inspect_volume(ContainerExecutor& executor, std::string name);

// POST /volumes/create with Name, the driver when given, and Labels: the volume the engine answers
// with, or "create volume {} failed: {}".
Step<EngineVolume> create_volume(ContainerExecutor& executor, std::string name,
                                 std::optional<std::string> driver,
                                 std::map<std::string, std::string> labels);

// The engine's `ID` from GET /info; "the engine does not name itself" when it fails or gives none.
Step<std::string> engine_id(ContainerExecutor& executor);

// GET /volumes filtered on this Compute's and the Instance's declared-volume labels: the Instance's
// own declared volumes; "list volumes failed: {}".
Step<std::vector<docker::ExistingDeclaredVolume>> list_own_declared_volumes(ContainerExecutor& executor,
                                                                            std::string instance_id);

// Reads the Instance's record under its lock, on a blocking thread. A record that cannot be used
// refuses `RecordUnreadable`; a job that does not deliver fails "reading the volume record failed: {}".
Step<docker::VolumeRecord> read_record(ContainerExecutor& executor, std::string instance_id,
                                       std::string engine);

// Whether the Instance has a record file (no lock, no contents read); a look-up that fails refuses
// `RecordUnreadable`.
Step<bool> record_exists(ContainerExecutor& executor, std::string instance_id);

// Runs `change` on the Instance's record under its lock, on a blocking thread, when the record on disk
// still equals `expected`; `change` answers false when it could not do its work. A changed record, a
// lock or read failure, or a false answer refuse `RecordUnreadable`; a job that does not deliver fails
// with `failed_text` and its description.
Step<void> change_record(ContainerExecutor& executor, docker::VolumeRecord expected,
                         std::function<bool(const std::filesystem::path&)> change, std::string failed_text);

}  // namespace velkor::compute_core::container
