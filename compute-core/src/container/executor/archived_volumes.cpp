// Removal of an archived Instance's declared volumes, and then of its record. Only a volume that is
// still what this Compute recorded or made for the Instance goes; anything else stays, and so does
// the record, so a later sweep tries again.
#include <fmt/format.h>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "volume_steps.h"

namespace velkor::compute_core::container {
namespace {

// No force parameter is sent, so Docker answers with an error while a container still uses the
// volume. The caller then counts the volume as kept and leaves the record for a later pass.
engine::DockerRequest remove_request(const std::string& name) {
  engine::DockerRequest request;
  request.method = "DELETE";
  request.path = {"volumes", name};
  return request;
}

void log_candidate(spdlog::level::level_enum level, std::string_view message, const std::string& instance_id,
                   const RemovalCandidate& candidate, std::optional<std::string> err = std::nullopt) {
  if (err) {
    common::logger(kDockerLogTarget)
        ->log(level, common::log_fields(message, {{"instance", instance_id},
                                                  {"path", candidate.path},
                                                  {"volume", candidate.volume},
                                                  {"err", *err}}));
    return;
  }
  common::logger(kDockerLogTarget)
      ->log(level, common::log_fields(
                       message,
                       {{"instance", instance_id}, {"path", candidate.path}, {"volume", candidate.volume}}));
}

}  // namespace

InstanceExecutor::Task<InstanceExecutor::Ids> ContainerExecutor::remove_archived_volumes(
    std::string instance_id) {
  using Removed = std::vector<std::string>;
  // Without a records directory there is no record to work from, so this is an empty success and
  // the engine is not asked at all.
  if (fields_.volume_records_dir.empty()) co_return Removed();
  auto engine = co_await engine_id(*this);
  if (!engine) co_return std::unexpected(InstanceError{engine.error().text(), std::nullopt});
  auto record = co_await read_record(*this, instance_id, *engine);
  if (!record) co_return std::unexpected(InstanceError{record.error().text(), std::nullopt});
  auto own = co_await list_own_declared_volumes(*this, instance_id);
  if (!own) co_return std::unexpected(InstanceError{own.error().text(), std::nullopt});

  Removed removed;
  bool kept = false;
  const std::string& compute_id = state_->compute_id;
  const auto candidates = removal_candidates(*record, *own);
  for (const auto& candidate : candidates) {
    // Each candidate is inspected again just before its removal, because the decision needs the
    // volume's present state and not only what the record or the listing said. A failed inspection
    // ends the pass. Volumes removed before that are found missing next time and skipped, so the
    // pass can be repeated.
    auto found = co_await inspect_volume(*this, candidate.volume);
    if (!found) co_return std::unexpected(InstanceError{found.error().text(), std::nullopt});
    if (!*found) continue;  // already gone
    if (!may_remove_archived(candidate, **found, compute_id, instance_id)) {
      log_candidate(spdlog::level::warn, "not removing a declared volume that is no longer what was recorded",
                    instance_id, candidate);
      kept = true;
      continue;
    }
    auto gone = co_await docker().send(remove_request(candidate.volume));
    if (gone) {
      log_candidate(spdlog::level::info, "removed a declared volume of an archived Instance", instance_id,
                    candidate);
      removed.push_back(candidate.volume);
    } else if (!gone.error().not_found()) {
      // A not-found answer reaches neither branch: the volume vanished between the inspection and
      // the request, so it is neither reported as removed nor a reason to keep the record.
      log_candidate(spdlog::level::warn, "a declared volume of an archived Instance is not removed yet",
                    instance_id, candidate, gone.error().text());
      kept = true;
    }
  }
  // One kept volume is enough to keep the whole record. With three candidates, one removed, one
  // already gone and one refused, the result holds one name and the record stays.
  if (kept) co_return removed;

  // The record goes last, after the loop has dealt with all candidates. Removing it earlier would
  // lose the list of volumes still to be removed if a request failed halfway.
  auto forget = [instance_id](const std::filesystem::path& dir) {
    return docker::remove_volume_record(dir, instance_id).has_value();
  };
  auto forgotten =
      co_await change_record(*this, *record, std::move(forget), "removing the volume record failed");
  if (!forgotten) co_return std::unexpected(InstanceError{forgotten.error().text(), std::nullopt});
  co_return removed;
}

}  // namespace velkor::compute_core::container
