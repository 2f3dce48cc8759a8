#pragma once

// The updater's test world: the simulated release server over HTTPS with its test CA, a signing key
// made by minisign, an installed "executable" in a scratch directory, live sessions, a manual clock
// and a recording restart.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "desktop_core/live_sessions.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/platform_simulator.h"
#include "testing/release_package.h"
#include "testing/release_signer.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"
#include "updater/app_update_checker.h"

namespace velkor::app::updater::testing {

inline constexpr const char* kTarget = "linux-x86_64";
inline constexpr const char* kRunningVersion = "1.1.0";
inline constexpr const char* kOldBuild = "#!/bin/sh\necho old build\n";
inline constexpr std::chrono::seconds kTaskLimit{30};

using velkor::testing::recording_script;
using velkor::testing::zip_archive;

// Log records of every logger while it lives: "target|level|message".
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<std::string> lines() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// A request handler that holds its answer until released (bounded by kTaskLimit).
class HeldAnswer {
 public:
  velkor::testing::SimHandler handler(velkor::testing::SimResponse response);
  void release() { released_.set_value(); }

 private:
  std::promise<void> released_;
  std::shared_future<void> gate_ = released_.get_future().share();
};

class UpdaterWorld : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<AppUpdateChecker> make_checker(AppUpdaterOptions options);
  AppUpdaterOptions options() const;

  // What the release server answers for this machine's target.
  void answer_manifest(velkor::testing::SimResponse response);
  void answer_manifest(int status, const nlohmann::ordered_json& manifest);
  // Serves `bytes` as a package; its address.
  std::string serve_package(const std::string& name, const std::string& bytes);
  // A manifest offering `version` with this package and signature, in the flat form or under
  // `platforms`.
  static nlohmann::ordered_json manifest(const std::string& version, const std::string& url,
                                         const std::string& signature, bool flat = true);
  static std::string sign(const std::string& bytes, const velkor::testing::SignOptions& options = {});
  // Serves the package, signs it for `version` and publishes the manifest offering it.
  void publish_release(const std::string& version, const std::string& package);
  // Offers 1.2.0 as a zip holding `build`, served at /client/updater/files/held only once `download`
  // is released.
  void offer_held_release(HeldAnswer& download, const std::string& build);

  // The installed executable's bytes, and every name in its directory.
  std::string installed() const;
  std::vector<std::string> install_dir_names() const;
  std::size_t manifest_requests() const;

  void go_live();

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(kTaskLimit) != std::future_status::ready)
      throw std::runtime_error("task did not finish in time");
    return done.get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
  }

  static inline std::unique_ptr<velkor::testing::ScratchDir> keys_;
  static inline std::unique_ptr<velkor::testing::ReleaseSigner> signer_;
  static inline std::unique_ptr<velkor::testing::ReleaseSigner> other_signer_;

  std::unique_ptr<velkor::testing::ScratchDir> scratch_;
  std::filesystem::path executable_;
  std::unique_ptr<velkor::testing::PlatformSimulator> sim_;
  velkor::testing::SimPlatformState sim_state_;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<desktop_core::LiveSessionsHandle> live_;
  std::unique_ptr<runtime::Runtime> runtime_;

  // What the restart was asked to start, and what it answers.
  mutable std::mutex restart_mu_;
  std::vector<std::filesystem::path> restarted_;
  std::optional<std::string> restart_failure_;
  std::vector<std::string> restarted_bytes_;
  // When set, the restart also runs the new build with these arguments (after its own name) and
  // waits for it, as exec would start it.
  std::optional<std::vector<std::string>> run_restarted_with_;
};

}  // namespace velkor::app::updater::testing
