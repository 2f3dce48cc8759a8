/*
 * Installs a compute update the platform requests and then signals that the program should
 * restart. claim() screens a request, tells the platform that it is being installed and spawns the
 * work; that task fetches the release catalog, picks the binary for this machine, downloads it,
 * checks its digest and hands the file steps to the blocking pool. Success raises the restart
 * watch, while a failure is logged and reported unless the updater is stopping. The steps share
 * one State, which outlives the SoftwareUpdater while a task still runs.
 */
#include "software_update/software_updater.h"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "client_core/update/release_catalog.h"
#include "client_core/update/release_version.h"
#include "client_core/update/update_report.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/settings.h"
#include "compute_core/software_update/update_install.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/spawn.h"

namespace velkor::compute_core {

namespace {

namespace fs = std::filesystem;
using client_core::UpdateReportStatus;

constexpr std::string_view kSoftwareUpdateTarget = "velkor_compute_core::software_update";
constexpr std::string_view kLinuxPlatform = "linux";

auto software_update_log() {
  return common::logger(kSoftwareUpdateTarget);
}

// A newer stable release than the running one: both semantic versions, the target plain.
bool is_candidate(std::string_view target, std::string_view running) {
  const auto wanted = client_core::parse_semantic_version(target);
  const auto current = client_core::parse_semantic_version(running);
  // An equal version has precedence 0 and is refused: with 1.4.0 running, 1.5.0 passes, while
  // 1.4.0 and 1.3.9 do not. Text that does not parse on either side is refused as well.
  return wanted && current && wanted->is_plain() && client_core::precedence(*wanted, *current) > 0;
}

}  // namespace

ArtifactPlatform running_artifact_platform() {
  struct utsname names {};
  if (::uname(&names) != 0) return {std::string(kLinuxPlatform), {}};
  return {std::string(kLinuxPlatform), names.machine};
}

// Held by shared pointer from the updater, from its running coroutines and from the blocking job,
// so it lives until the last of them lets go. The BlockingPool is only a reference and must
// outlive them all.
struct SoftwareUpdater::State {
  State(UpdateTarget target, SoftwareUpdaterOptions options, boost::asio::any_io_executor executor,
        runtime::BlockingPool& blocking)
      : target(std::move(target)),
        options(std::move(options)),
        program(this->options.program_path ? std::expected<fs::path, UpdateError>(*this->options.program_path)
                                           : running_program_path()),
        executor(std::move(executor)),
        blocking(blocking),
        restart(runtime::make_watch(false).first) {}

  void progress(std::string_view line) const {
    if (options.progress) options.progress(line);
  }

  const UpdateTarget target;
  const SoftwareUpdaterOptions options;
  const ArtifactPlatform artifact_platform = running_artifact_platform();
  // Read once: after a replacement the kernel names the running file "... (deleted)".
  const std::expected<fs::path, UpdateError> program;
  const boost::asio::any_io_executor executor;
  runtime::BlockingPool& blocking;
  runtime::WatchSender<bool> restart;
  // Cancelled by stop() and by the destructor; the copies given to the downloads see the same
  // cancellation.
  const runtime::CancellationToken shutdown;

  // Guards `task`. It is never held across a co_await, since the coroutine could resume on another
  // thread.
  std::mutex task_mu;
  std::optional<runtime::JoinHandle<void>> task;
  std::mutex ignored_mu;
  // The ID of the latest refused request, so that the same request seen on repeated claims is
  // logged once. Guarded by `ignored_mu`.
  std::optional<std::string> last_ignored;
};

namespace {

using State = SoftwareUpdater::State;

std::expected<std::shared_ptr<const client_core::HttpClient>, client_core::UpdateError> release_client(
    const client_core::HttpClientOptions& options) {
  auto client = client_core::HttpClient::create(options);
  if (!client)
    return std::unexpected(
        client_core::UpdateError::because("cannot build the HTTP client", client.error().text()));
  return std::shared_ptr<const client_core::HttpClient>(std::move(*client));
}

// The file steps, on a blocking thread: every check runs before the program file is touched.
std::expected<void, UpdateError> prove_and_install(const State& state,
                                                   const client_core::CatalogArtifact& artifact,
                                                   const std::string& version, const std::string& body) {
  // The signature is dereferenced unchecked: install_release turns away an artifact without one
  // before this job is made.
  if (auto verified = verify_catalog_signature(state.target.public_key, body, *artifact.signature);
      !verified) {
    return std::unexpected(
        std::move(verified.error())
            .wrapped("signature verification failed; the downloaded binary is NOT the one the "
                     "release was built with and was not installed"));
  }
  if (!state.program) {
    return std::unexpected(UpdateError(state.program.error()).wrapped("cannot locate the running binary"));
  }
  // The trial run comes first, so a binary that cannot start here, or reports another version,
  // leaves the installed program untouched. The final install writes the same bytes again and
  // repeats the version check on the real path.
  if (auto staged = stage_update_binary(*state.program, body, version); !staged) return staged;
  return install_program_file(*state.program, body, state.target.replace_hint, version);
}

// Carries out one update up to the installed file. Each stage returns its error at once, and no
// file step starts until the catalog, the artifact and the digest have been accepted.
boost::asio::awaitable<std::expected<void, UpdateError>> install_release(std::shared_ptr<State> state,
                                                                         std::string requested) {
  const UpdateTarget& target = state->target;
  // "v1.5.0" and "1.5.0" ask for the same release; the catalog comparison below uses the form
  // without the v.
  const std::string wanted(client_core::without_leading_v(requested));
  std::string origin = target.default_release_origin;
  if (!target.origin_variable.empty()) {
    if (auto overridden = common::env_text(target.origin_variable)) origin = std::move(*overridden);
  }
  const std::string catalog_url = client_core::release_catalog_url(origin, wanted);

  auto catalog_client = release_client(state->options.catalog_http);
  if (!catalog_client) co_return std::unexpected(std::move(catalog_client.error()));
  std::optional<runtime::CancellationToken> abandon = state->shutdown;
  auto catalog = co_await client_core::fetch_release_catalog(*catalog_client, catalog_url, abandon);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // An empty request accepts whichever version the catalog holds; a named one must match exactly.
  if (!wanted.empty() && catalog->version != wanted) {
    co_return std::unexpected(
        UpdateError{"the release catalog version differs from the requested version", {}});
  }

  const ArtifactPlatform& platform = state->artifact_platform;
  const auto* artifact =
      client_core::find_artifact(*catalog, target.embodiment, platform.platform, platform.arch);
  if (!artifact) {
    co_return std::unexpected(
        UpdateError{fmt::format("release v{} has no {} binary for {}-{}", catalog->version,
                                target.display_name, platform.platform, platform.arch),
                    {}});
  }
  if (!artifact->signature) {
    co_return std::unexpected(UpdateError{
        fmt::format(
            "release v{} carries no {} signature (it predates {} signing) and cannot be installed by the "
            "updater; use the install script instead",
            catalog->version, target.display_name, target.display_name),
        {}});
  }

  state->progress(fmt::format("downloading {} v{}", target.program_name, catalog->version));
  auto artifact_client = release_client(state->options.artifact_http);
  if (!artifact_client) co_return std::unexpected(std::move(artifact_client.error()));
  state->progress(fmt::format("fetching {}", artifact->url));
  auto body = co_await client_core::download_artifact(*artifact_client, artifact->url, abandon);
  if (!body) co_return std::unexpected(std::move(body.error()));

  auto digest = common::sha256(common::as_bytes(*body));
  if (!digest) co_return std::unexpected(UpdateError{std::move(digest.error().message), {}});
  const std::string computed = common::lower_hex(*digest);
  // The computed digest is lower-case hex and the comparison is exact, so the catalog's value has
  // to be lower case too.
  if (computed != artifact->sha256) {
    co_return std::unexpected(
        UpdateError{fmt::format("sha256 mismatch: expected {}, got {}", artifact->sha256, computed), {}});
  }
  // The last look at the shutdown token: once the file steps start they run to their end, so an
  // installation is not cut off between its renames.
  if (state->shutdown.is_cancelled()) co_return std::unexpected(UpdateError{"the update was abandoned", {}});

  // Copies, as `artifact` points into `catalog`; the job then owns what it reads and does not
  // depend on this coroutine's frame.
  const client_core::CatalogArtifact chosen = *artifact;
  const std::string version = catalog->version;
  auto job = [state, chosen, version, bytes = std::move(*body)] {
    return prove_and_install(*state, chosen, version, bytes);
  };
  auto installed = co_await state->blocking.run(std::move(job));
  if (installed) state->progress(fmt::format("{} v{} installed", target.program_name, version));
  co_return installed;
}

boost::asio::awaitable<void> run_update(std::shared_ptr<State> state, client_core::ApiClient api,
                                        std::string access_token, std::string request_id,
                                        std::string version) {
  auto installed = co_await install_release(state, version);
  if (installed) {
    software_update_log()->info(common::log_fields("update installed; restarting", {{"version", version}}));
    // The only place the watch turns true, and it is never set back. Nothing restarts here:
    // whoever watches the signal acts on it, and this task reports no success to the platform.
    state->restart.send(true);
    co_return;
  }
  // A stopping daemon leaves the request to the next run.
  if (state->shutdown.is_cancelled()) co_return;
  const std::string failure = installed.error().text();
  software_update_log()->warn(common::log_fields("compute software update failed", {{"error", failure}}));
  std::optional<std::string> reported_text = client_core::failure_report_text(installed.error());
  auto reported = co_await client_core::report_software_update(
      std::move(api), std::move(access_token), std::move(request_id), UpdateReportStatus::kFailed,
      std::move(reported_text));
  if (!reported) {
    software_update_log()->warn(
        common::log_fields("compute update failure report failed", {{"error", reported.error().text()}}));
  }
}

}  // namespace

SoftwareUpdater::SoftwareUpdater(UpdateTarget target, SoftwareUpdaterOptions options,
                                 boost::asio::any_io_executor executor, runtime::BlockingPool& blocking)
    : state_(std::make_shared<State>(std::move(target), std::move(options), std::move(executor), blocking)) {}

SoftwareUpdater::~SoftwareUpdater() {
  // A task still running holds the state; it ends at its next wait.
  state_->shutdown.cancel();
}

bool SoftwareUpdater::restart_requested() const {
  return state_->restart.borrow();
}

runtime::WatchReceiver<bool> SoftwareUpdater::restart_signal() const {
  return state_->restart.subscribe();
}

// Takes the request the platform currently shows, if there is one, and may be called with the same
// one repeatedly. It returns once the update task is spawned and does not wait for the
// installation.
boost::asio::awaitable<void> SoftwareUpdater::claim(std::optional<RequestedUpdate> request,
                                                    client_core::ApiClient api, std::string access_token) {
  const std::shared_ptr<State> state = state_;
  // Once installed, the request the platform still shows is done: the restart picks up the release.
  if (state->shutdown.is_cancelled() || state->restart.borrow()) co_return;
  {
    std::lock_guard lock(state->task_mu);
    // A finished task's handle stays in place and does not block a new request; it is replaced
    // below.
    if (state->task && !state->task->is_finished()) co_return;
  }
  if (!request) co_return;

  const std::string& running = state->target.running_version;
  if (!is_candidate(request->target_version, running)) {
    std::lock_guard lock(state->ignored_mu);
    // Only the latest ID is kept: requests A, A, B log two warnings, and a later A would log
    // again.
    if (state->last_ignored == request->request_id) co_return;
    software_update_log()->warn(
        common::log_fields("ignoring a compute update that is not a newer stable release",
                           {{"version", request->target_version}, {"installed", running}}));
    state->last_ignored = request->request_id;
    co_return;
  }

  std::optional<std::string> no_error;
  auto claimed = co_await client_core::report_software_update(
      api, access_token, request->request_id, UpdateReportStatus::kInstalling, std::move(no_error));
  // If the claim report fails nothing is installed; no state has changed, so a later claim can try
  // the same request again.
  if (!claimed) {
    software_update_log()->warn(
        common::log_fields("compute update claim failed", {{"error", claimed.error().text()}}));
    co_return;
  }
  software_update_log()->info(
      common::log_fields("installing a Console-requested update", {{"version", request->target_version}}));
  auto task = runtime::spawn(state->executor, run_update(state, std::move(api), std::move(access_token),
                                                         request->request_id, request->target_version));
  std::lock_guard lock(state->task_mu);
  state->task.emplace(std::move(task));
}

// Cancels first, so that the task can end early instead of finishing a download, then waits for
// it. The handle is moved out under the lock, so the wait holds no mutex and a second stop() finds
// nothing to join.
boost::asio::awaitable<void> SoftwareUpdater::stop() {
  const std::shared_ptr<State> state = state_;
  state->shutdown.cancel();
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(state->task_mu);
    task.swap(state->task);
  }
  if (task) co_await task->join();
}

}  // namespace velkor::compute_core
