/*
 * Talks to the engine about volumes and keeps an Instance's volume record on disk. Engine steps
 * send a request, insist on a JSON object in the answer and turn it into an EngineVolume, an id or
 * a list. Record steps pack their file work into a job for the blocking pool, so the coroutine
 * waits without doing file access itself. Reading and changing a record both go through the
 * Instance's record lock; a change also needs the record the caller read earlier, passed back as
 * the expected value. Callers must keep the executor alive until a step ends, since the steps hold
 * it by reference.
 */
#include "volume_steps.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/uuid.h"
#include "container/engine_json.h"

namespace velkor::compute_core::container {
namespace {

using nlohmann::json;

// Missing members do not fail the conversion: the name falls back to empty text, and the creation
// time is set only when the engine gives one as text.
EngineVolume volume_from_json(const json& value) {
  EngineVolume volume;
  volume.name = docker::text_member(value, "Name").value_or("");
  volume.labels = docker::label_map(value);
  volume.driver = docker::text_member(value, "Driver");
  if (const auto created = docker::text_member(value, "CreatedAt"))
    volume.created_at = volume_time_text(*created);
  return volume;
}

// The object of an answer, or why there is none.
std::expected<json, std::string> answer_object(const engine::DockerResponse& response) {
  auto value = docker::parse_engine_json(response.body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected("the answer is no object");
  return std::move(*value);
}

engine::DockerRequest volume_create_request(const std::string& name, const std::optional<std::string>& driver,
                                            const std::map<std::string, std::string>& labels) {
  json body = json::object();
  body["Name"] = name;
  // Without a driver the member is left out altogether, which leaves the choice to the engine.
  if (driver) body["Driver"] = *driver;
  body["Labels"] = labels;
  engine::DockerRequest request;
  request.method = "POST";
  request.path = {"volumes", "create"};
  request.body = body.dump();
  return request;
}

engine::DockerRequest own_volumes_request(const std::string& compute_id, const std::string& instance_id) {
  // The engine returns only volumes that match all four label filters. The first three fix key and
  // value; the last is a bare key, so it matches whatever path the volume carries.
  const json filters = {
      {"label",
       json::array({fmt::format("{}=true", kManagedLabel), fmt::format("{}={}", kComputeIdLabel, compute_id),
                    fmt::format("{}={}", kInstanceIdLabel, instance_id), std::string(kVolumePathLabel)})}};
  engine::DockerRequest request;
  request.path = {"volumes"};
  request.query = {{"filters", filters.dump()}};
  return request;
}

// The lock's wait is bounded on the executor's clock; a build without one waits on the system's.
const runtime::Clock& record_clock(const ContainerExecutor& executor) {
  // Static, because the returned reference is captured by jobs that run after this call has ended.
  static const runtime::SystemClock fallback;
  if (executor.state().clock != nullptr) return *executor.state().clock;
  return fallback;
}

// Takes the Instance's record lock (the records directory made first) and reads the record; the
// lock goes when the answer is returned.
std::expected<docker::VolumeRecord, docker::RecordUnusable> read_locked(
    const std::filesystem::path& dir, const std::string& instance_id, const std::string& compute_id,
    const std::string& engine, const runtime::Clock& clock, std::optional<docker::LockedFile>& lock) {
  // The id is checked before any path is touched, so text that is not a canonical UUID creates no
  // directory and no lock file.
  if (!common::is_canonical_uuid(instance_id) || !docker::ensure_records_dir(dir)) {
    return std::unexpected(docker::RecordUnusable{});
  }
  auto locked = docker::lock_volume_record(dir, instance_id, docker::kVolumeRecordLockWait, clock);
  if (!locked || !*locked) return std::unexpected(docker::RecordUnusable{});
  // Handed to the caller's variable, so the lock outlives this function and still covers what the
  // caller does with the record next.
  lock = std::move(**locked);
  return docker::read_volume_record(dir, instance_id, compute_id, engine);
}

// Runs a record job on the blocking pool; a job that throws, or no pool, is the failure text.
template <class R, class F>
boost::asio::awaitable<std::expected<R, std::string>> run_record_job(ContainerExecutor& executor, F job) {
  runtime::BlockingPool* pool = executor.state().blocking;
  if (pool == nullptr) co_return std::unexpected(std::string("no blocking pool"));
  // Stays empty unless the job returned. R may itself be an expected, so a job that ran and
  // reported a failure is a result here, not a failure text.
  std::optional<R> result;
  std::string failure;
  try {
    result = co_await pool->run(std::move(job));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the job ended abnormally";
  }
  if (!result) co_return std::unexpected(std::move(failure));
  co_return std::move(*result);
}

}  // namespace

// A volume the engine does not know is an empty optional, not an error; other failures carry the
// volume's name.
Step<std::optional<EngineVolume>> inspect_volume(ContainerExecutor& executor, std::string name) {
  const auto failed = [&name](std::string_view why) {
    return plain(fmt::format("inspect volume {} failed: {}", name, why));
  };
  auto answer = co_await executor.docker().send(volume_request("GET", name));
  if (!answer) {
    if (answer.error().not_found()) co_return std::optional<EngineVolume>();
    co_return std::unexpected(failed(answer.error().text()));
  }
  auto value = answer_object(*answer);
  if (!value) co_return std::unexpected(failed(value.error()));
  co_return volume_from_json(*value);
}

Step<EngineVolume> create_volume(ContainerExecutor& executor, std::string name,
                                 std::optional<std::string> driver,
                                 std::map<std::string, std::string> labels) {
  const auto failed = [&name](std::string_view why) {
    return plain(fmt::format("create volume {} failed: {}", name, why));
  };
  auto answer = co_await executor.docker().send(volume_create_request(name, driver, labels));
  if (!answer) co_return std::unexpected(failed(answer.error().text()));
  auto value = answer_object(*answer);
  if (!value) co_return std::unexpected(failed(value.error()));
  // Built from the engine's answer rather than from the arguments, so the caller sees the labels
  // and driver the volume really has.
  co_return volume_from_json(*value);
}

Step<std::string> engine_id(ContainerExecutor& executor) {
  auto answer = co_await executor.docker().send(info_request());
  std::optional<std::string> id;
  // A failed request, an answer that is no object and a missing or empty ID all end in the same
  // error below.
  if (answer) {
    if (auto value = answer_object(*answer)) id = docker::text_member(*value, "ID");
  }
  if (!id || id->empty()) co_return std::unexpected(plain("the engine does not name itself"));
  co_return std::move(*id);
}

Step<std::vector<docker::ExistingDeclaredVolume>> list_own_declared_volumes(ContainerExecutor& executor,
                                                                            std::string instance_id) {
  const auto failed = [](std::string_view why) { return plain(fmt::format("list volumes failed: {}", why)); };
  const std::string& compute_id = executor.state().compute_id;
  auto answer = co_await executor.docker().send(own_volumes_request(compute_id, instance_id));
  if (!answer) co_return std::unexpected(failed(answer.error().text()));
  auto value = answer_object(*answer);
  if (!value) co_return std::unexpected(failed(value.error()));
  std::vector<EngineVolume> listed;
  // An absent or null "Volumes" counts as no volumes, and entries that are not objects are
  // skipped.
  if (const auto volumes = value->find("Volumes"); volumes != value->end() && volumes->is_array()) {
    for (const auto& item : *volumes) {
      if (item.is_object()) listed.push_back(volume_from_json(item));
    }
  }
  co_return own_declared_volumes(compute_id, instance_id, listed);
}

Step<docker::VolumeRecord> read_record(ContainerExecutor& executor, std::string instance_id,
                                       std::string engine) {
  // The job owns copies of its texts; only the clock is borrowed.
  auto job = [dir = executor.fields().volume_records_dir, instance_id,
              compute_id = executor.state().compute_id, engine, &clock = record_clock(executor)] {
    std::optional<docker::LockedFile> lock;
    return read_locked(dir, instance_id, compute_id, engine, clock, lock);
  };
  auto done = co_await run_record_job<std::expected<docker::VolumeRecord, docker::RecordUnusable>>(
      executor, std::move(job));
  // Two layers: the outer error means the job did not finish, the inner one that it ran but found
  // the lock or record unusable.
  if (!done)
    co_return std::unexpected(plain(fmt::format("reading the volume record failed: {}", done.error())));
  if (!*done) co_return std::unexpected(refusal_error(VolumeRefusal::kRecordUnreadable));
  co_return std::move(**done);
}

// Takes no lock and tells only whether a record is there, not whether it can be read. Either kind
// of failure becomes the same refusal, and its text is dropped.
Step<bool> record_exists(ContainerExecutor& executor, std::string instance_id) {
  auto job = [dir = executor.fields().volume_records_dir, instance_id] {
    return docker::volume_record_exists(dir, instance_id);
  };
  auto done = co_await run_record_job<std::expected<bool, std::string>>(executor, std::move(job));
  if (!done || !*done) co_return std::unexpected(refusal_error(VolumeRefusal::kRecordUnreadable));
  co_return **done;
}

// Compare, then change, under one lock. If two callers read the same record and the first changes
// it, the second's expected value no longer matches, so its change is not run and it gets the
// refusal.
Step<void> change_record(ContainerExecutor& executor, docker::VolumeRecord expected,
                         std::function<bool(const std::filesystem::path&)> change, std::string failed_text) {
  auto job = [dir = executor.fields().volume_records_dir, expected, change = std::move(change),
              &clock = record_clock(executor)] {
    std::optional<docker::LockedFile> lock;
    const auto now =
        read_locked(dir, expected.instance_id, expected.compute_id, expected.engine_id, clock, lock);
    // Evaluated left to right while the lock is held, so the change runs only on an unchanged
    // record. An unusable record, a mismatch and a change that returns false all give false and
    // cannot be told apart afterwards.
    return now && *now == expected && change(dir);
  };
  auto done = co_await run_record_job<bool>(executor, std::move(job));
  // The caller's text is used only when the job threw or there was no pool.
  if (!done) co_return std::unexpected(plain(fmt::format("{}: {}", failed_text, done.error())));
  if (!*done) co_return std::unexpected(refusal_error(VolumeRefusal::kRecordUnreadable));
  co_return std::expected<void, InstanceError>();
}

}  // namespace velkor::compute_core::container
