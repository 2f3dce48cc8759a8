#pragma once
// The program itself serving this desktop to real viewers, in a network namespace of its own (ICE
// leaves loopback out): the application world with a PulseAudio server, a session grant key in the
// platform's key set, one Instance served by whichever machine enrols, host access allowed by the
// person beforehand, and a release server over HTTPS with a signing key of its own. The program is a
// link to the build, launched in a mount namespace of its own where the test's certificate authority
// stands in for the system's certificate store: it trusts the release server the way it trusts any.

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application_world.h"
#include "e2e_viewer.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/pulse_server.h"
#include "testing/release_package.h"
#include "testing/release_signer.h"
#include "testing/session_grant_signer.h"
#include "testing/sni_watcher.h"

namespace velkor::testing {

using desktop_core::e2e_test::E2eViewer;
using desktop_core::e2e_test::kServedInstance;

// The consent question's Allow button (a point away from its text), and the update banner's dot on
// the machine screen.
inline constexpr std::int32_t kAllowX = 296;
inline constexpr std::int32_t kAllowY = 441;
inline constexpr std::int32_t kUpdateDotX = 24;
inline constexpr std::int32_t kUpdateDotY = 76;
// The pill keeps this far from the work area's bottom right corner.
inline constexpr std::int32_t kPillInset = 12;
inline constexpr const char* kNewVersion = "1.2.0";
inline constexpr const char* kTarget = "linux-x86_64";

class ApplicationSessionWorld : public ApplicationWorld {
 protected:
  void SetUp() override {
    addresses_ = netns_addresses();
    ASSERT_GE(addresses_.size(), 2U) << "run this through ctest or testing/netns/in-netns.sh";
    // The viewer's peer is a GStreamer pipeline of this process.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    ASSERT_NO_FATAL_FAILURE(ApplicationWorld::SetUp());
    auto sound = PulseServer::start();
    ASSERT_TRUE(sound) << sound.error();
    sound_ = std::move(*sound);
    auto grants = SessionGrantSigner::create("key-app");
    ASSERT_TRUE(grants) << grants.error();
    grants_.emplace(std::move(*grants));
    {
      std::lock_guard lock(state_.mutex);
      state_.platform_jwks.keys = {grants_->jwk()};
      // Whichever machine enrols serves one Instance without a workload.
      nlohmann::ordered_json instance{
          {"instanceId", kServedInstance}, {"desiredRuntimeState", "started"}, {"desiredStateRevision", 1}};
      state_.runtime.default_contract = nlohmann::ordered_json{
          {"protocolVersion", 1}, {"instances", nlohmann::ordered_json::array({instance})}};
    }

    // The person allowed host access on this machine before.
    const auto data_dir = xdg("XDG_DATA_HOME") / "com.velkor.desktop";
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "local-policy.json")
        << R"({"host_access":"allowed","container_execution":"allowed"})";

    // The installed program, a link to the build so that the swap replaces the link only; the
    // system's certificate store.
    std::filesystem::create_directories(scratch_.path() / "bin");
    installed_ = scratch_.path() / "bin" / "velkor-desktop";
    std::error_code linked;
    std::filesystem::create_hard_link(VELKOR_DESKTOP_PATH, installed_, linked);
    if (linked) std::filesystem::copy_file(VELKOR_DESKTOP_PATH, installed_);
    std::filesystem::create_directories(scratch_.path() / "certs");
    std::filesystem::copy_file(sim_->ca_file(), scratch_.path() / "certs" / "ca-certificates.crt");

    auto release_signer = ReleaseSigner::create(scratch_.path() / "release-key");
    ASSERT_TRUE(release_signer) << release_signer.error();
    release_signer_.emplace(std::move(*release_signer));
  }

  // Publishes `version` as a zip holding a new build that records its arguments, one per line.
  void publish_recording_build(const std::string& version) {
    const std::string build = recording_script(started_record());
    const std::string package = zip_archive({{"velkor-desktop", build}});
    auto signature = release_signer_->sign(package, {.trusted_comment = "version:" + version});
    ASSERT_TRUE(signature) << signature.error();
    const std::string name = "velkor-" + version + ".zip";
    std::lock_guard lock(state_.mutex);
    state_.app_releases.files[name] = package;
    state_.app_releases.manifests[kTarget] =
        SimResponse::json(200, {{"version", version},
                                {"notes", "Calmer."},
                                {"pub_date", "2026-12-01T00:00:00Z"},
                                {"url", sim_->https_origin() + "/client/updater/files/" + name},
                                {"signature", *signature}});
    new_build_ = build;
  }

  std::filesystem::path started_record() const { return scratch_.path() / "new-build-started.txt"; }

  std::expected<ChildProcess, std::string> launch(std::vector<std::string> arguments,
                                                  const std::map<std::string, std::string>& more_env = {}) {
    // In a mount namespace of its own, the test's authority is the system's certificate store.
    std::vector<std::string> argv{"unshare",
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                  (scratch_.path() / "certs").string(),
                                  installed_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto env = program_env();
    env["PULSE_SERVER"] = sound_->address();
    // Nothing here routes off the machine: workload containers advertise no address, so the daemon
    // does not wait on the detection.
    env["VELKOR_COMPUTE_CONTAINER_ADVERTISE_IP"] = "none";
    env["VELKOR_UPDATER_ENDPOINT"] = sim_->https_origin() + "/client/updater/{{target}}/latest.json";
    env["VELKOR_UPDATER_PUBKEY"] = release_signer_->public_key_base64();
    for (const auto& [name, value] : more_env) env[name] = value;
    return ChildProcess::start({.argv = argv, .env = env, .log_file = xdg("XDG_STATE_HOME") / "app.out"});
  }

  // Shown at the screen's bottom right corner (no panel: the work area is the screen) with this size,
  // and painted there: the pill's red inside its left end.
  bool pill_shown(const std::string& window, std::int32_t width, std::int32_t height) {
    const auto found = info(window);
    const std::int32_t left = screen_width_ - kPillInset - width;
    const std::int32_t top = screen_height_ - kPillInset - height;
    if (!found || !found->viewable || found->width != width || found->height != height || found->x != left ||
        found->y != top) {
      return false;
    }
    const auto pixel = x_pixel(xvfb_->display(), left + 12, top + height / 2);
    return pixel && pixel->red > pixel->green + 60 && pixel->red > pixel->blue + 40;
  }

  // The consent colour (the update banner's dot).
  bool consent_colour_at(std::int32_t x, std::int32_t y) {
    const auto pixel = x_pixel(xvfb_->display(), x, y);
    return pixel && pixel->red > pixel->blue + 60 && pixel->green > pixel->blue + 20;
  }

  // The tray menu's rows, as the watcher stand-in reads them ("standard <enabled> <label>").
  bool tray_row(SniWatcher& watcher, const std::string& row) {
    const auto rows = watcher.layout();
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }

  // Whether `path` is still the build the test installed (its link, or its copy).
  static bool still_the_build(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::equivalent(path, VELKOR_DESKTOP_PATH, error) ||
           (std::filesystem::file_size(path, error) ==
                std::filesystem::file_size(VELKOR_DESKTOP_PATH, error) &&
            !error);
  }

  std::optional<SimCompute> enrolled() {
    std::lock_guard lock(state_.mutex);
    if (state_.computes.size() != 1) return std::nullopt;
    return state_.computes.begin()->second;
  }

  // Whether the last runtime report names the served Instance as running.
  bool instance_running() {
    std::lock_guard lock(state_.mutex);
    for (auto report = state_.runtime.reports.rbegin(); report != state_.runtime.reports.rend(); ++report) {
      if (!report->body.contains("reports")) continue;
      for (const auto& item : report->body.at("reports")) {
        if (item["instanceId"] == kServedInstance) return item["observedRuntimeState"] == "running";
      }
    }
    return false;
  }

  // A NATS connection of the test's own, as a user of the served account.
  std::optional<NatsTestConnection> test_connection() {
    auto user = nats_->new_user(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(user) << user.error();
    if (!user) return std::nullopt;
    auto connection = nats_->connect_client(*user);
    EXPECT_TRUE(connection);
    if (!connection) return std::nullopt;
    return std::move(*connection);
  }

  std::unique_ptr<E2eViewer> viewer(const std::string& session_id, const std::string& compute_id) {
    auto connection = test_connection();
    if (!connection) return nullptr;
    return std::make_unique<E2eViewer>(std::move(*connection), session_id, addresses_, kServedInstance,
                                       compute_id);
  }

  std::string grant(const std::string& session_id, const std::string& user_id,
                    const std::string& name) const {
    SessionGrantFields fields;
    fields.issuer = sim_->origin();
    fields.instance_id = kServedInstance;
    fields.session_id = session_id;
    fields.user_id = user_id;
    fields.name = name;
    // No public STUN in here: a server on the namespace's loopback that nobody answers.
    fields.ice = nlohmann::ordered_json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    return grants_->mint(fields);
  }

  std::vector<std::string> addresses_;
  std::unique_ptr<PulseServer> sound_;
  std::optional<SessionGrantSigner> grants_;
  std::optional<ReleaseSigner> release_signer_;
  ScratchDir scratch_{"app-session"};
  std::filesystem::path installed_;
  std::string new_build_;
};

}  // namespace velkor::testing
