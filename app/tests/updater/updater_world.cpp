/*
 * Gives the updater's tests a whole world to run in: a scratch install directory with an old build
 * in it, a local HTTPS simulator that answers for the release server, and signing keys made once
 * for the suite. A test publishes a manifest and a package through the simulator's state, builds a
 * checker from `options()`, and then reads the installed file, the recorded restarts or the
 * captured log to see what happened. Simulator state and restart records are each guarded by a
 * mutex, because tests and running tasks touch them at the same time. Keys must exist before
 * `SetUp`, and the simulator must be running before `options()` is called.
 */
#include "updater_world.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "testing/process.h"

namespace velkor::app::updater::testing {

namespace fs = std::filesystem;
using velkor::testing::SimResponse;

class LogRecorder::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that `base_sink` holds while it logs, and returns a copy, so a test can look
  // at the lines while other threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // `base_sink` calls this with its mutex already held, so locking here would deadlock. The
  // message holds views that may end with the call, so the text is copied into one line,
  // `logger|level|message`.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{}|{}|{}", fmt::to_string(msg.logger_name),
                                 fmt::to_string(spdlog::level::to_string_view(msg.level)),
                                 fmt::to_string(msg.payload)));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) {
  common::add_test_sink(sink_);
}
LogRecorder::~LogRecorder() {
  common::remove_test_sink(sink_);
}
std::vector<std::string> LogRecorder::lines() const {
  return sink_->lines();
}

// The handler owns its copy of the gate and of the answer. If the gate is not opened within
// `kTaskLimit` it answers 503, so a test that fails early does not leave a request waiting for
// ever.
velkor::testing::SimHandler HeldAnswer::handler(SimResponse response) {
  return [gate = gate_, response = std::move(response)](const velkor::testing::SimRequest&) {
    if (gate.wait_for(kTaskLimit) != std::future_status::ready) return SimResponse::empty(503);
    return response;
  };
}

// A failed assertion here returns from this function alone, so `SetUp` checks `signer_` again
// before each test. The second signer makes signatures that do not match the public key handed out
// by `options()`.
void UpdaterWorld::SetUpTestSuite() {
  keys_ = std::make_unique<velkor::testing::ScratchDir>("updater-keys");
  auto signer = velkor::testing::ReleaseSigner::create(keys_->path() / "release");
  ASSERT_TRUE(signer) << signer.error();
  signer_ = std::make_unique<velkor::testing::ReleaseSigner>(std::move(*signer));
  auto other = velkor::testing::ReleaseSigner::create(keys_->path() / "other");
  ASSERT_TRUE(other) << other.error();
  other_signer_ = std::make_unique<velkor::testing::ReleaseSigner>(std::move(*other));
}

// The signers go before the scratch directory that holds their key files.
void UpdaterWorld::TearDownTestSuite() {
  signer_.reset();
  other_signer_.reset();
  keys_.reset();
}

void UpdaterWorld::SetUp() {
  ASSERT_TRUE(signer_) << "the suite's signing keys were not made";
  scratch_ = std::make_unique<velkor::testing::ScratchDir>("updater");
  fs::create_directories(scratch_->path() / "bin");
  executable_ = scratch_->path() / "bin" / "velkor-desktop";
  std::ofstream(executable_, std::ios::binary) << kOldBuild;
  fs::permissions(executable_, static_cast<fs::perms>(0755));
  auto sim = velkor::testing::PlatformSimulator::start();
  ASSERT_TRUE(sim) << sim.error();
  sim_ = std::move(*sim);
  // The origin is known only once the simulator has started, and the state that carries it is also
  // what package addresses are built from, so it is filled in before the routes are registered.
  sim_state_.api_origin = sim_->https_origin();
  velkor::testing::register_app_release_routes(*sim_, sim_state_);
  clock_ = std::make_shared<runtime::ManualClock>();
  live_ = std::make_shared<desktop_core::LiveSessionsHandle>();
  runtime_ = std::make_unique<runtime::Runtime>(2, 2);
}

void UpdaterWorld::TearDown() {
  // The runtime goes first, so its tasks are stopped while the simulator they may be talking to
  // still exists.
  runtime_.reset();
  sim_.reset();
}

AppUpdaterOptions UpdaterWorld::options() const {
  AppUpdaterOptions options;
  options.target = kTarget;
  options.current_version = kRunningVersion;
  options.settings.endpoint = sim_->https_origin() + "/client/updater/{{target}}/latest.json";
  options.settings.public_key = signer_->public_key_base64();
  options.ca_file = sim_->ca_file();
  options.executable = executable_;
  options.live_sessions = live_;
  options.clock = clock_;
  // Picks the top of the range in place of a random number, so a bound of 10 gives 9 and delays
  // derived from it are repeatable.
  options.random = [](std::uint64_t bound) { return bound - 1; };
  // `options()` is const but the callback records into the fixture, so the cast is needed. The
  // callback keeps a bare pointer, and the fixture must outlive each checker made from these
  // options.
  auto* self = const_cast<UpdaterWorld*>(this);
  options.restart = [self](fs::path executable) -> boost::asio::awaitable<std::expected<void, std::string>> {
    // The bytes are read at the moment of the restart, so a test can tell which build was in place
    // then, whatever happens to the file later.
    std::ifstream in(executable, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::optional<std::vector<std::string>> run_with;
    {
      // The attempt is recorded before a configured failure is returned, so failed restarts are
      // counted too. The lock ends with this block, before the child process is started and waited
      // for.
      std::lock_guard lock(self->restart_mu_);
      self->restarted_.push_back(executable);
      self->restarted_bytes_.push_back(bytes.str());
      run_with = self->run_restarted_with_;
      if (self->restart_failure_) co_return std::unexpected(*self->restart_failure_);
    }
    if (run_with) {
      std::vector<std::string> argv{executable.string()};
      argv.insert(argv.end(), run_with->begin(), run_with->end());
      auto child = velkor::testing::ChildProcess::start({.argv = argv});
      if (!child) co_return std::unexpected(child.error());
      const auto status = child->wait_for_exit(kTaskLimit);
      // A timeout and a non-zero exit code both count as a failed restart.
      if (!status || status->code != 0) co_return std::unexpected("the new build did not run");
    }
    co_return std::expected<void, std::string>{};
  };
  return options;
}

std::shared_ptr<AppUpdateChecker> UpdaterWorld::make_checker(AppUpdaterOptions options) {
  return AppUpdateChecker::create(std::move(options));
}

void UpdaterWorld::answer_manifest(SimResponse response) {
  std::lock_guard lock(sim_state_.mutex);
  sim_state_.app_releases.manifests[kTarget] = std::move(response);
}

void UpdaterWorld::answer_manifest(int status, const nlohmann::ordered_json& manifest) {
  answer_manifest(SimResponse::json(status, manifest));
}

std::string UpdaterWorld::serve_package(const std::string& name, const std::string& bytes) {
  std::lock_guard lock(sim_state_.mutex);
  sim_state_.app_releases.files[name] = bytes;
  return velkor::testing::sim_app_release_file_url(sim_state_, name);
}

nlohmann::ordered_json UpdaterWorld::manifest(const std::string& version, const std::string& url,
                                              const std::string& signature, bool flat) {
  // The version is written as given, so a caller can add a leading `v`. The nested form also lists
  // another platform, which makes the reader choose the entry for `kTarget`.
  nlohmann::ordered_json out{
      {"version", version}, {"notes", "Faster and calmer."}, {"pub_date", "2026-12-01T00:00:00Z"}};
  if (flat) {
    out["url"] = url;
    out["signature"] = signature;
  } else {
    out["platforms"] = {{"darwin-aarch64", {{"url", "https://elsewhere/d"}, {"signature", "x"}}},
                        {kTarget, {{"url", url}, {"signature", signature}}}};
  }
  return out;
}

std::string UpdaterWorld::sign(const std::string& bytes, const velkor::testing::SignOptions& options) {
  auto signature = signer_->sign(bytes, options);
  // A function that returns a value cannot use a fatal assertion, so a signing error marks the
  // test as failed and an empty signature is handed on.
  EXPECT_TRUE(signature) << signature.error();
  return signature.value_or("");
}

// For `1.2.0` the file is `velkor-1.2.0.zip`, the manifest announces `v1.2.0` and the signed
// comment says `version:1.2.0`. The package must be served first, because the manifest needs its
// address.
void UpdaterWorld::publish_release(const std::string& version, const std::string& package) {
  const std::string url = serve_package("velkor-" + version + ".zip", package);
  answer_manifest(200,
                  manifest("v" + version, url, sign(package, {.trusted_comment = "version:" + version})));
}

// The manifest answers at once while the package waits for the gate, which lets a test act in the
// middle of a download. The signature covers the zip archive, not the build inside it.
void UpdaterWorld::offer_held_release(HeldAnswer& download, const std::string& build) {
  const std::string package = zip_archive({{"velkor-desktop", build}});
  sim_->on("GET", "/client/updater/files/held",
           download.handler(SimResponse::text(200, package, "application/octet-stream")));
  answer_manifest(200, manifest("1.2.0", sim_->https_origin() + "/client/updater/files/held", sign(package)));
}

std::string UpdaterWorld::installed() const {
  std::ifstream in(executable_, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> UpdaterWorld::install_dir_names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(executable_.parent_path()))
    names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted to compare with a fixed list. Staging
  // directories or an old build left behind show up here.
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t UpdaterWorld::manifest_requests() const {
  return sim_->requests_for("GET", "/client/updater/{target}/latest.json").size();
}

void UpdaterWorld::go_live() {
  live_->sessions.send({desktop_core::LiveSession{"session-1", "Ada", 1}});
}

}  // namespace velkor::app::updater::testing
