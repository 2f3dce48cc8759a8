/*
 * Moves each contract entry's Instance towards its desired state and reports where it ended up.
 * For one entry after another, reconcile_instances observes, lets choose_reconcile_action pick a
 * step, has act carry it out, looks again after a start or stop, and appends a report.
 * StartedByDaemon and LastObservedAt belong to the caller and must live on between passes: the
 * first tells an Instance that exited by itself from one still to be started, the second keeps
 * report times growing. A failed first observation gives no report for that entry, while a failed
 * start is described in its report.
 */
#include "contract_sync/reconcile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/log.h"
#include "compute_core_internal.h"

namespace velkor::compute_core {

namespace {

using Observation = InstanceObservation;

// Only this much of an engine message is searched for a known cause.
constexpr std::size_t kStartMessageScan = 4096;

// `pattern` must be written in lower case, because start_failed_detail lowers the message before
// it searches. `detail` is reported exactly as written.
struct KnownStartFailure {
  std::string_view pattern;
  std::string_view detail;
};
// Searched in order, and the first match wins.
constexpr std::array<KnownStartFailure, 4> kKnownStartFailures{{
    {"nvml error: driver/library version mismatch", "NVML error: driver/library version mismatch"},
    {"port is already allocated", "Host port is already allocated"},
    {"unknown or invalid runtime name", "Container runtime is unavailable"},
    {"error while looking up the specified runtime path", "Container runtime is unavailable"},
}};
// Stands in for any unrecognised engine message; the full error text goes to the log only.
constexpr std::string_view kStartFailedDetail = "Container start failed";

// The refusals of the volume code that may reach the platform as they stand.
constexpr std::array<std::string_view, 8> kVolumeSentences{
    "The new image no longer declares a volume path that holds data",
    "An existing data mount cannot be adopted safely",
    "A recorded data volume is missing or was replaced",
    "This Instance's volume record cannot be read safely",
    "The image declares more volume paths than an Instance can keep",
    "The image declares a volume path inside another data mount",
    "The image declares a volume path that is not absolute",
    "The image declares the root directory as a volume",
};
constexpr std::string_view kDiskLowDetail =
    "The machine this Instance runs on is low on disk space; it starts once space is freed";

// Also true for a foreign container, so callers that mean the Instance itself must check
// is_foreign too.
bool is_running(const Observation& o) {
  return o.is<Observation::Running>() || o.is<Observation::Unhealthy>();
}

// A running container of the Instance's name that lacks this Compute's labels for it: held, not the
// Instance running.
bool is_foreign(const Observation& o) {
  if (const auto* running = o.get_if<Observation::Running>()) return running->foreign;
  if (const auto* unhealthy = o.get_if<Observation::Unhealthy>()) return unhealthy->foreign;
  return false;
}

// Whether the observation shows a container the report describes (digest, client version).
bool has_container(const Observation& o) {
  return is_running(o) || o.is<Observation::Stopped>();
}

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is readable below, because the text is longer than `limit` here. With limit 4 and
  // "abc" followed by a two-byte character, byte 4 is a continuation byte, so the cut moves back
  // to 3 and leaves "abc".
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the character cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `reason` is both input and output: an unhealthy container adds its reason here. The foreign
// check has to come first, since a foreign container is also Running or Unhealthy.
ObservedRuntimeState final_state(const Observation& final_observation, DesiredRuntimeState desired,
                                 std::optional<RuntimeErrorReason>& reason) {
  // Reported as the refusal a held container's start gets, which carries no reason of its own.
  if (is_foreign(final_observation)) return ObservedRuntimeState::kError;
  if (final_observation.is<Observation::Running>()) return ObservedRuntimeState::kRunning;
  if (final_observation.is<Observation::Unhealthy>()) {
    // A reason left by a failed start is kept, as it says more than the container's health does.
    if (!reason) reason = RuntimeErrorReason::kUnhealthy;
    return ObservedRuntimeState::kError;
  }
  if (final_observation.is<Observation::Unavailable>()) return ObservedRuntimeState::kUnavailable;
  if (final_observation.is<Observation::Blocked>()) return ObservedRuntimeState::kBlocked;
  // What remains has no running container. That is the goal when the Instance should be stopped
  // and an error when it should run, even if no reason is known.
  return desired == DesiredRuntimeState::kStopped ? ObservedRuntimeState::kStopped
                                                  : ObservedRuntimeState::kError;
}

std::optional<InstanceDiskReport> disk_report(InstanceExecutor& executor, const std::string& instance_id,
                                              const RuntimePassServices& services) {
  // The stamp is read and its lock released before the main lock is taken for the snapshot.
  const auto requested_at = services.disk->disk_usage_requested_at(executor);
  // Without a request in force the report carries no disk figures, and the snapshot is not taken
  // at all.
  if (!disk_request_in_force(requested_at, services.clock->now())) return std::nullopt;
  const auto snapshot = services.disk->disk_usage_snapshot(executor, instance_id);
  if (!snapshot) return std::nullopt;
  return build_instance_disk_report(*snapshot);
}

// What the pass carries for one entry until its report is built.
struct EntryOutcome {
  ReconcileAction action = ReconcileAction::kNone;
  std::optional<RuntimeErrorReason> reason;
  std::optional<std::string> detail;
};

// Carries out one chosen action and turns its failure into a reason and detail. The reference
// parameters must outlive its suspensions, which holds because reconcile_instances awaits it at
// once.
boost::asio::awaitable<EntryOutcome> act(const RuntimeContractEntry& entry, const Observation& first,
                                         bool apply, ReconcileAction action,
                                         const std::optional<std::string>& registry_host,
                                         const std::optional<PlatformAccess>& platform,
                                         InstanceExecutor& executor, StartedByDaemon& started_by_daemon,
                                         const RuntimePassServices& services) {
  EntryOutcome outcome{.action = action};
  const std::string& id = entry.instance_id;
  switch (action) {
    case ReconcileAction::kNone:
      break;
    case ReconcileAction::kStop: {
      auto stopped = co_await executor.stop_instance(id);
      // A failed stop sets no reason. The second look decides the report, so a container that is
      // still up is reported as such.
      if (!stopped) {
        daemon_log()->warn(common::log_fields("instance stop failed",
                                              {{"instance", id}, {"error", stopped.error().text()}}));
      }
      break;
    }
    case ReconcileAction::kHoldAsExited: {
      outcome.reason = RuntimeErrorReason::kExited;
      // The record is already there: this action is chosen only when the lookup in
      // reconcile_instances found one with a matching revision.
      auto& record = started_by_daemon[id];
      // Keeps the log to one line per exit, although the reason is set again on every pass. A
      // later start or running observation stores a fresh record with the flag cleared.
      if (!record.exit_reported) {
        record.exit_reported = true;
        daemon_log()->info(common::log_fields(
            "stopped on its own since this daemon started it; reporting error until the next start",
            {{"instance", id}}));
      }
      break;
    }
    case ReconcileAction::kStart: {
      std::optional<CreateContext> create;
      // The executor gets what it needs for creating a container only when the entry has to be
      // applied and platform access is at hand; otherwise the start goes ahead with an empty
      // context.
      if (apply && platform) create = CreateContext{*platform, registry_host, entry};
      auto started = co_await executor.start_instance(entry, std::move(create), first);
      if (started) {
        // Storing the revision limits the exit hold to it; a new revision makes the Instance
        // startable again.
        started_by_daemon.insert_or_assign(id, StartedRecord{entry.desired_state_revision, false});
        break;
      }
      daemon_log()->warn(
          common::log_fields("instance start failed", {{"instance", id}, {"error", started.error().text()}}));
      // The guard is asked only for kDiskLow, the one reason for which start_failure_report looks
      // at it.
      const bool guard = started.error().reason == RuntimeErrorReason::kDiskLow &&
                         services.disk->disk_guard_in_force(executor, services.clock->now());
      auto failure = start_failure_report(started.error(), guard);
      outcome.reason = failure.reason;
      outcome.detail = std::move(failure.detail);
      break;
    }
  }
  co_return outcome;
}

}  // namespace

// A pure decision with no side effects. The order of the tests matters: states that allow no
// action come first, then the wish to be stopped, and kStart is what is left.
ReconcileAction choose_reconcile_action(const InstanceObservation& first, DesiredRuntimeState desired,
                                        bool apply, bool started_by_this_daemon) {
  if (first.is<Observation::Unavailable>() || first.is<Observation::Blocked>()) return ReconcileAction::kNone;
  if (desired == DesiredRuntimeState::kStopped) {
    return is_running(first) ? ReconcileAction::kStop : ReconcileAction::kNone;
  }
  // A running container that must be applied falls through to kStart, so kStart does not mean that
  // nothing is running.
  if (is_running(first) && !apply) return ReconcileAction::kNone;
  if (const auto* stopped = first.get_if<Observation::Stopped>()) {
    // Holding keeps an Instance that exited by itself from being restarted on every pass. Stopped,
    // started here and nothing to apply gives kHoldAsExited; with something to apply it gives
    // kStart, unless the runtime state is missing.
    if (started_by_this_daemon && (!apply || stopped->runtime_state_missing))
      return ReconcileAction::kHoldAsExited;
  }
  return ReconcileAction::kStart;
}

std::string start_failed_detail(std::string_view message) {
  // Cutting before the search bounds the work on a long message; a cause that lies wholly beyond
  // the first 4096 bytes is not recognised.
  std::string folded(utf8_prefix(message, kStartMessageScan));
  // Lowers ASCII letters only, independent of the locale, so the bytes of other UTF-8 characters
  // stay intact.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // "Port is already allocated" anywhere in the message gives "Host port is already allocated".
  for (const auto& known : kKnownStartFailures) {
    if (folded.find(known.pattern) != std::string::npos) return std::string(known.detail);
  }
  return std::string(kStartFailedDetail);
}

// Filters what a start failure may tell the platform: the detail is one of the fixed sentences in
// this code or absent, and raw error text does not pass.
StartFailureReport start_failure_report(const InstanceError& error, bool disk_guard_in_force) {
  // With an empty report, final_state alone settles the outcome, and an error may then go out
  // without a reason.
  if (!error.reason) return {};
  switch (*error.reason) {
    case RuntimeErrorReason::kStartFailed:
      return {RuntimeErrorReason::kStartFailed, start_failed_detail(error.detail)};
    case RuntimeErrorReason::kVolumeRefused: {
      // The whole text must match. A listed sentence with anything added, such as a path, is
      // reported without detail.
      const bool known =
          std::find(kVolumeSentences.begin(), kVolumeSentences.end(), error.detail) != kVolumeSentences.end();
      return {RuntimeErrorReason::kVolumeRefused,
              known ? std::optional<std::string>(error.detail) : std::nullopt};
    }
    case RuntimeErrorReason::kDiskLow:
      if (disk_guard_in_force) return {RuntimeErrorReason::kDiskLow, std::string(kDiskLowDetail)};
      // Without the guard in force the low disk is not mentioned, and the failure goes out as a
      // plain refusal to create.
      return {RuntimeErrorReason::kCreateRefused, std::nullopt};
    default:
      return {*error.reason, std::nullopt};
  }
}

// Appends to `reports` and leaves what is already there. The entries are handled strictly one
// after another, so a slow start delays those behind it.
boost::asio::awaitable<void> reconcile_instances(
    const std::vector<RuntimeContractEntry>& entries, const std::optional<std::string>& registry_host,
    const std::optional<PlatformAccess>& platform, InstanceExecutor& executor,
    StartedByDaemon& started_by_daemon, LastObservedAt& last_observed_at, std::vector<RuntimeReport>& reports,
    const RuntimePassServices& services) {
  for (const auto& entry : entries) {
    const std::string& id = entry.instance_id;

    // 1. Observe.
    Observation first = Observation::Unavailable{};
    // An entry the executor does not serve stays Unavailable, which leads to no action and a
    // report that says so.
    if (executor.serves(!entry.workload)) {
      auto observed = co_await executor.reconcile_instance(entry);
      if (!observed) {
        daemon_log()->warn(common::log_fields("instance observation failed",
                                              {{"instance", id}, {"error", observed.error().text()}}));
        // Nothing is known about the Instance, so neither its start record nor its last report
        // time is touched.
        continue;
      }
      first = std::move(*observed);
    }

    // 2-5. Decide and act.
    const bool apply = executor.needs_apply(first, entry);
    // A container found running counts as started here even if an earlier daemon run started it,
    // so its later exit at this revision is held instead of restarted. A foreign container is left
    // out because it is not this Instance.
    if (is_running(first) && !is_foreign(first)) {
      started_by_daemon.insert_or_assign(id, StartedRecord{entry.desired_state_revision, false});
    }
    const auto started = started_by_daemon.find(id);
    // A record for revision 7 does not count once the entry is at 8, so a stopped Instance is then
    // started.
    const bool started_here = started != started_by_daemon.end() &&
                              started->second.desired_state_revision == entry.desired_state_revision;
    const auto action = choose_reconcile_action(first, entry.desired_runtime_state, apply, started_here);
    auto outcome = co_await act(entry, first, apply, action, registry_host, platform, executor,
                                started_by_daemon, services);

    // 6. Observe again after an action; a failed second look leaves the first standing.
    Observation final_observation = first;
    // The other two actions change nothing in the container, so the first observation still holds.
    if (action == ReconcileAction::kStart || action == ReconcileAction::kStop) {
      if (auto again = co_await executor.reconcile_instance(entry)) final_observation = std::move(*again);
    }

    // 7. Report.
    RuntimeReport report;
    report.instance_id = id;
    report.acknowledged_command_id = entry.command_id;
    // Must run before the reason is copied below, since it may fill in outcome.reason.
    report.observed_runtime_state =
        final_state(final_observation, entry.desired_runtime_state, outcome.reason);
    // If the second look finds the container running after a failed start, the failure's reason
    // and detail are dropped from the report.
    if (report.observed_runtime_state == ObservedRuntimeState::kError) {
      report.error_reason = outcome.reason;
      report.error_detail = std::move(outcome.detail);
    }
    if (has_container(final_observation)) {
      // The digest is looked up only when the contract's workload does not name one itself.
      if (entry.workload && !entry.workload->digest)
        report.pinned_digest = co_await executor.inspect_instance(entry);
      // Version pins are reported only if at least one of the two values is known.
      if (auto pins = executor.runtime_pins(entry); pins && (pins->pinned || pins->current)) {
        report.client_version = ClientVersionReport{pins->pinned, pins->current};
      }
    }
    report.disk = disk_report(executor, id, services);
    // Stamped after the last look at the container, and only for entries that do get a report.
    report.observed_at_unix_ms = bump_observed_at(last_observed_at, id, unix_now(*services.clock));
    reports.push_back(std::move(report));
  }
}

}  // namespace velkor::compute_core
