/*
 * Starts a desk's container, first writing a newly chosen runtime version into it when the desk is
 * stopped and qualifies. start_on_runtime resolves the desk, opens the pin store and takes the
 * desk's lock; with that lock held, the inspection, the checks, the pin decision, the upload, the
 * confirmation and the start request follow in that order. The pin is recorded as pending before
 * the upload and as confirmed after it, so an interruption in between leaves a version that a
 * later start writes again. The store lock is held only inside each pin function, while the desk
 * lock spans the whole sequence.
 */
#include <cstdint>
#include <exception>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/base64.h"
#include "common/log.h"
#include "compute_core_internal.h"
#include "container/engine_json.h"
#include "container/runtime_start.h"

namespace velkor::compute_core::docker {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kStartTarget = "velkor_compute_core::docker::runtime_start";
// Go's file mode bits as the engine reports them in a path stat.
constexpr std::uint64_t kModeDir = 0x80000000;
constexpr std::uint64_t kModeSymlink = 0x08000000;

auto runtime_start_log() {
  return common::logger(kStartTarget);
}

void starting_as_is(std::string_view container, std::string_view why) {
  runtime_start_log()->info(
      common::log_fields("starting on its runtime as it is", {{"container", container}, {"why", why}}));
}

// HEAD /containers/{id}/archive?path=...: a reason when the path is not a directory only root may
// write, none when it is.
asio::awaitable<std::optional<std::string>> root_only_directory(ExecutorState& executor,
                                                                const std::string& container,
                                                                const std::string& path) {
  engine::DockerRequest request11{
      .method = "HEAD", .path = {"containers", container, "archive"}, .query = {{"path", path}}};
  auto answer = co_await executor.docker->send(std::move(request11));
  if (!answer) co_return fmt::format("{} cannot be stated: {}", path, answer.error().text());
  // The engine sends the stat as base64-encoded JSON in this header. A missing header, undecodable
  // text and JSON that is no object all leave `stat` empty and end in the same refusal below.
  const auto header = answer->header("X-Docker-Container-Path-Stat");
  std::optional<nlohmann::json> stat;
  if (header) {
    if (auto bytes = common::decode_base64(*header)) {
      if (auto value = parse_engine_json(common::as_text(*bytes)); value && value->is_object())
        stat = std::move(*value);
    }
  }
  if (!stat) co_return fmt::format("{} cannot be stated: the engine's answer holds no path stat", path);
  const auto mode_it = stat->find("mode");
  // A mode that is absent, negative or no integer counts as unknown, and an unknown mode refuses
  // the path rather than passing it.
  if (mode_it == stat->end() || !mode_it->is_number_unsigned()) {
    co_return fmt::format("{} cannot be stated: the path stat holds no mode", path);
  }
  const auto mode = mode_it->get<std::uint64_t>();
  const std::string link = text_member(*stat, "linkTarget").value_or("");
  // Each of the four conditions refuses alone: no directory bit, the symlink bit, write permission
  // for group or others (octal 022), or a link target. A directory with 0755 passes, as 0755 & 022
  // is 0; with 0775 the result is 020 and it is refused. The message prints the whole mode with
  // Go's type bits, so that second directory appears as 20000000775.
  if ((mode & kModeDir) == 0 || (mode & kModeSymlink) != 0 || (mode & 022) != 0 || !link.empty()) {
    co_return fmt::format("{} is not a directory only root may write (mode {:o})", path, mode);
  }
  co_return std::nullopt;
}

// A blocking step that throws ends as that step's own failure, with the exception's text: the desk
// start goes on to the outcome the step's failure has, rather than the exception ending the caller's
// whole pass. A cancellation of the awaiting start still ends it.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_guarded(runtime::BlockingPool& pool,
                                                                                 F job) {
  using Result = std::expected<std::invoke_result_t<F>, std::string>;
  try {
    auto value = co_await pool.run(std::move(job));
    // The job's own result may be a std::expected too. Building in place keeps it whole as the
    // value, so an error the step returned stays in the inner level and one it threw goes to the
    // outer; callers therefore test both.
    co_return Result(std::in_place, std::move(value));
  } catch (const boost::system::system_error& error) {
    // This handler has to stand before the one for std::exception, from which system_error
    // derives; there a cancellation would turn into an ordinary step failure.
    if (error.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(std::string(error.what()));
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  } catch (...) {
    co_return std::unexpected(std::string("the blocking step ended abnormally"));
  }
}

}  // namespace

// Reading the record, comparing it with the current runtime and storing the new pending version
// happen under one hold of the store lock, so other holders see them as a single step. With "1.4"
// confirmed and "1.5" current, "1.5" becomes pending and is returned. If the current runtime moves
// to "1.6" before the confirmation, the next call still returns "1.5"; "1.6" is chosen once "1.5"
// is confirmed.
PinDecision pin_pending_version(const std::filesystem::path& store, std::string_view container_id,
                                const std::optional<std::string>& label_version,
                                const runtime::Clock& clock) {
  auto lock = lock_pin_store(store, clock);
  if (!lock) return PinFailed{lock.error().message};
  // The outer level is an error in locking, the inner one a lock that was not obtained. The latter
  // is no failure of the store, so it is answered as a reason to keep the desk as it is.
  if (!*lock) return PinKeepAsIs{"the runtime pin lock stayed held"};
  auto record = parse_runtime_pins(store, container_id);
  if (!record) return PinFailed{record.error().message};
  // A desk without a record gets empty pins, which sends the comparison below to its label.
  RuntimePins pins = record->value_or(RuntimePins{});
  // A pending version may or may not have reached the desk, so it is written again before a newer
  // one is considered.
  if (pins.pending) return PinWriteVersion{*pins.pending};
  auto current = read_current_runtime(store);
  if (!current) return PinFailed{current.error().message};
  if (!*current) return PinKeepAsIs{"no fill has finished"};
  // The confirmed version outranks the label, because the label keeps naming the version of the
  // desk's creation after later versions have been written. If neither exists, the empty basis
  // equals no current version and a write follows.
  const std::optional<std::string> basis = pins.confirmed ? pins.confirmed : label_version;
  if (basis == **current) return PinKeepAsIs{};
  // Only `pending` changes here; `confirmed` keeps its value until the upload has succeeded. The
  // record has to be stored before the version is handed out, so a failed write returns PinFailed
  // and nothing is uploaded.
  pins.pending = **current;
  if (auto written = write_runtime_pins(store, container_id, pins); !written)
    return PinFailed{written.error().message};
  return PinWriteVersion{**current};
}

// The store lock was released during the upload, so it is taken anew and the record read again. A
// lock that fails or stays held, a missing record or another pending version gives false and
// leaves the record untouched.
bool confirm_runtime_pin(const std::filesystem::path& store, std::string_view container_id,
                         std::string_view version, const runtime::Clock& clock) {
  auto lock = lock_pin_store(store, clock);
  if (!lock || !*lock) return false;
  auto record = parse_runtime_pins(store, container_id);
  // An empty `pending` also compares unequal to the version, so confirming a second time returns
  // false.
  if (!record || !*record || (*record)->pending != version) return false;
  return write_runtime_pins(store, container_id, RuntimePins{std::string(version), std::nullopt}).has_value();
}

asio::awaitable<std::expected<void, InstanceError>> start_container(ExecutorState& executor,
                                                                    std::string container) {
  engine::DockerRequest request1{.method = "POST", .path = {"containers", container, "start"}};
  auto answer = co_await executor.docker->send(std::move(request1));
  if (!answer) {
    co_return std::unexpected(
        InstanceError{fmt::format("start {} failed: {}", container, answer.error().text()),
                      RuntimeErrorReason::kStartFailed});
  }
  co_return std::expected<void, InstanceError>();
}

namespace {

// What the steps of one desk's start share: the desk's container, the pin store and its clock.
struct DeskStart {
  // The executor and the clock are references and must outlive the start; the desk's id and the
  // store path are owned here.
  ExecutorState& executor;
  std::string desk_id;
  std::filesystem::path store;
  const runtime::Clock& clock;
};

// Whether the pin store's directory is there; the warning when it cannot be made.
asio::awaitable<bool> open_pin_store(const DeskStart& start) {
  auto open_store = [store = start.store] { return ensure_pin_store_dir(store); };
  auto opened = co_await run_guarded(*start.executor.blocking, std::move(open_store));
  // Two levels can fail: the outer when the step threw, the inner when it returned an error. The
  // inner error may be read only when the outer level holds a value.
  if (!opened || !*opened) {
    const std::string error = opened ? opened->error().message : opened.error();
    common::logger(kDockerLogTarget)
        ->warn(common::log_fields("the runtime pin store cannot be opened",
                                  {{"path", start.store.string()}, {"error", error}}));
    // The caller then starts the desk plainly and without its lock, so a store that cannot be made
    // does not keep desks down.
    co_return false;
  }
  co_return true;
}

// The desk's runtime lock, or the failure that leaves the start to the next pass.
asio::awaitable<std::expected<LockedFile, InstanceError>> take_desk_lock(const DeskStart& start,
                                                                         const std::string& container) {
  // The job carries its own copies of the path and the id but only a reference to the clock, which
  // therefore has to live until the job has ended.
  auto take_lock = [store = start.store, desk_id = start.desk_id, &clock = start.clock] {
    return lock_desk_runtime(store, desk_id, clock);
  };
  auto locked = co_await run_guarded(*start.executor.blocking, std::move(take_lock));
  const InstanceError not_taken{
      fmt::format(
          "{}'s runtime lock was not taken (another start of it holds it); trying again on the next pass",
          container),
      std::nullopt};
  if (!locked || !*locked) {
    const std::string error = locked ? locked->error().message : locked.error();
    // The cause goes to the log only; the caller receives the same text as for a lock that is held
    // elsewhere.
    runtime_start_log()->warn(common::log_fields("a desk's runtime lock failed", {{"error", error}}));
    co_return std::unexpected(not_taken);
  }
  if (!**locked) co_return std::unexpected(not_taken);
  // The dereferences pass the guard's result, the lock function's result and the lock that may be
  // empty. Moving it out hands ownership to the caller, whose scope then decides how long the desk
  // stays locked.
  co_return std::move(***locked);
}

asio::awaitable<std::expected<DeskInspection, InstanceError>> inspect_desk(const DeskStart& start) {
  engine::DockerRequest request2{.path = {"containers", start.desk_id, "json"}};
  auto answer = co_await start.executor.docker->send(std::move(request2));
  if (!answer) {
    co_return std::unexpected(InstanceError{
        fmt::format("inspect {} failed: {}", start.desk_id, answer.error().text()), std::nullopt});
  }
  auto inspection = read_desk_inspection(answer->body);
  if (!inspection) {
    co_return std::unexpected(InstanceError{
        fmt::format("inspect {} failed: the answer is no object", start.desk_id), std::nullopt});
  }
  co_return std::move(*inspection);
}

// Why the desk starts as it is when a directory the version is written under is not root's alone.
asio::awaitable<std::optional<std::string>> unsafe_version_directory(ExecutorState& executor,
                                                                     const std::string& desk_id) {
  // The parent is checked as well, because whoever may write /etc could replace /etc/velkor
  // itself. The first refusal ends the loop and becomes the reason.
  for (const std::string path : {"/etc", "/etc/velkor"}) {
    if (auto why = co_await root_only_directory(executor, desk_id, path)) co_return why;
  }
  co_return std::nullopt;
}

// What the pin store decides for the desk; a step that throws is a failed one.
asio::awaitable<PinDecision> decide_runtime_pin(const DeskStart& start,
                                                std::optional<std::string> label_version) {
  auto pin = [store = start.store, desk_id = start.desk_id, label_version, &clock = start.clock] {
    return pin_pending_version(store, desk_id, label_version, clock);
  };
  auto pinned = co_await run_guarded(*start.executor.blocking, std::move(pin));
  co_return pinned ? std::move(*pinned) : PinDecision(PinFailed{pinned.error()});
}

// Writes the pending version into the desk, then confirms its pin. A failure of either leaves the
// version pending, and the desk starts all the same.
asio::awaitable<void> write_runtime_version(const DeskStart& start, std::string version) {
  const std::string& desk_id = start.desk_id;
  // The archive is unpacked inside /etc/velkor and ends up as /etc/velkor/runtime-version. With
  // noOverwriteDirNonDir the engine refuses to replace a directory with a file or the reverse.
  engine::DockerRequest request3{.method = "PUT",
                                 .path = {"containers", desk_id, "archive"},
                                 .query = {{"path", "/etc/velkor"}, {"noOverwriteDirNonDir", "true"}},
                                 .body = runtime_version_archive(version),
                                 .content_type = "application/x-tar"};
  auto uploaded = co_await start.executor.docker->send(std::move(request3));
  if (!uploaded) {
    runtime_start_log()->warn(common::log_fields(
        "the runtime version was not written; it stays pending, and the desk starts on what it names",
        {{"container", desk_id}, {"version", version}, {"error", uploaded.error().text()}}));
    co_return;
  }
  // Confirming waits for the engine to accept the upload; the other way round, a failed upload
  // would leave a record naming a version the desk never received.
  auto confirm = [store = start.store, desk_id, version, &clock = start.clock] {
    return confirm_runtime_pin(store, desk_id, version, clock);
  };
  const auto confirmed = co_await run_guarded(*start.executor.blocking, std::move(confirm));
  // The desk already holds the version at this point, so a pin left pending only makes a later
  // start repeat the same write.
  if (!confirmed || !*confirmed) {
    runtime_start_log()->warn(common::log_fields("the written runtime version stays pending in its record",
                                                 {{"container", desk_id}}));
  }
}

// The start under the desk's runtime lock: a desk that is stopped and fit for it gets the pending
// runtime version written first; every other one starts as it is.
asio::awaitable<std::expected<void, InstanceError>> start_locked_desk(const DeskStart& start) {
  ExecutorState& executor = start.executor;
  const std::string& desk_id = start.desk_id;
  // The inspection is made under the desk lock, so it shows what an earlier holder of that lock
  // left behind.
  auto inspection = co_await inspect_desk(start);
  if (!inspection) co_return std::unexpected(std::move(inspection.error()));
  const auto& status = inspection->container.state_status;
  // A start that got the lock after another had finished may find the desk running; that is
  // success, with no request sent.
  if (status == "running") co_return std::expected<void, InstanceError>();
  // Only "created" and "exited" count as stopped. Another status such as "paused", or none at all,
  // goes straight to the start request, whose answer becomes the result.
  if (status != "created" && status != "exited") co_return co_await start_container(executor, desk_id);

  // This check needs only the inspection already read, so it precedes the directory checks, which
  // cost an engine request each.
  if (auto why = classify_runtime_container(executor.key_holder.get(), executor.compute_id, *inspection)) {
    starting_as_is(desk_id, *why);
    co_return co_await start_container(executor, desk_id);
  }
  if (auto why = co_await unsafe_version_directory(executor, desk_id)) {
    starting_as_is(desk_id, *why);
    co_return co_await start_container(executor, desk_id);
  }

  // The classification has already required this label. It serves as the basis of comparison while
  // the store holds no confirmed version for the desk.
  std::optional<std::string> label_version;
  if (const auto& labels = inspection->container.labels)
    label_version = label_value(labels, kRuntimeVersionLabel);
  const PinDecision decision = co_await decide_runtime_pin(start, std::move(label_version));
  if (const auto* failed = std::get_if<PinFailed>(&decision)) {
    starting_as_is(desk_id, fmt::format("the runtime pins: {}", failed->error));
    co_return co_await start_container(executor, desk_id);
  }
  if (const auto* keep = std::get_if<PinKeepAsIs>(&decision)) {
    // An empty reason means the desk is already on the current version, which needs no log line.
    if (!keep->reason.empty()) starting_as_is(desk_id, keep->reason);
    co_return co_await start_container(executor, desk_id);
  }
  // Only PinWriteVersion is left here, so std::get cannot throw. The write reports nothing back,
  // and the start follows whatever came of it.
  co_await write_runtime_version(start, std::get<PinWriteVersion>(decision).version);
  co_return co_await start_container(executor, desk_id);
}

}  // namespace

asio::awaitable<std::expected<void, InstanceError>> start_on_runtime(ExecutorState& executor,
                                                                     std::string instance_id,
                                                                     std::string container) {
  const auto desk = executor.desk_map.find(instance_id);
  // The mapped id takes precedence over the `container` argument, which is used only when the
  // instance is not in the map. Without a pin store no version can be recorded, so the start is a
  // plain one.
  if (!desk || !executor.pin_store) co_return co_await start_container(executor, desk ? *desk : container);
  const DeskStart start{executor, *desk, *executor.pin_store, *executor.clock};
  if (!co_await open_pin_store(start)) co_return co_await start_container(executor, start.desk_id);

  // Held until the start has returned: starts of one desk are serialised across tasks and processes.
  const auto desk_lock = co_await take_desk_lock(start, container);
  // Unlike a store that cannot be opened, a lock that was not taken refuses the start, since its
  // holder may be between its upload and its own start request.
  if (!desk_lock) co_return std::unexpected(desk_lock.error());
  // Awaiting here keeps `start` and `desk_lock` alive in this frame; start_locked_desk holds only
  // a reference to the former.
  co_return co_await start_locked_desk(start);
}

}  // namespace velkor::compute_core::docker
