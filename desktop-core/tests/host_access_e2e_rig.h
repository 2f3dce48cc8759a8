#pragma once
// This desktop served end to end as the product serves it: the supervisor with the product's host
// access over a private Xvfb and PulseAudio, its machine key in gnome-keyring on a private D-Bus, the
// real daemon against the platform simulator (a runtime contract holding one Instance without a
// workload) and nats-server in JWT mode for CONTROL and SIGNALING. Viewers (e2e_viewer.h) carry grants
// signed by the simulator's key set. Runs in a network namespace (ICE leaves loopback out).
// Tests may serve more Instances (serve_instances, before the daemon starts), make the daemon run a
// runtime sync (request_runtime_sync) and reach the run's host access (host_access).

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "compute_core/identity/seed_store.h"
#include "desktop_core/compute_supervisor.h"
#include "desktop_core/desktop_host_access.h"
#include "e2e_viewer.h"
#include "host_access/host_access_executor.h"
#include "onboarding_support.h"
#include "proto/encode.h"
#include "testing/dbus_session.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/pulse_server.h"
#include "testing/scoped_env.h"
#include "testing/secret_service.h"
#include "testing/session_grant_signer.h"
#include "testing/xvfb_server.h"

namespace velkor::desktop_core::e2e_test {

inline constexpr const char* kMachineOwner = "user-1";

class HostAccessE2e : public test::OnboardingWorld {
 public:
  void SetUp() override {
    addresses_ = testing::netns_addresses();
    ASSERT_GE(addresses_.size(), 2U) << "run this through ctest or testing/netns/in-netns.sh";
    // The bus comes before anything of GLib asks for one.
    auto bus = testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto secrets = testing::SecretService::start(*bus_);
    ASSERT_TRUE(secrets) << secrets.error();
    secrets_ = std::move(*secrets);
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    auto screen = testing::XvfbServer::start(screen_width_, screen_height_);
    ASSERT_TRUE(screen) << screen.error();
    screen_ = std::move(*screen);
    display_.emplace("DISPLAY", screen_->display());
    // A moving picture: capture sends what changes, and a viewer decodes nothing of a still screen
    // whose first picture went out before its transport was up.
    const std::string picture = "video/x-raw,width=" + std::to_string(screen_width_) +
                                ",height=" + std::to_string(screen_height_) + ",framerate=30/1";
    auto painter = testing::ChildProcess::start({.argv = {"gst-launch-1.0", "videotestsrc", "is-live=true",
                                                          "pattern=ball", "!", picture, "!", "ximagesink"},
                                                 .env = {{"DISPLAY", screen_->display()}},
                                                 .log_file = dir_.path() / "painter.log"});
    ASSERT_TRUE(painter) << painter.error();
    painter_.emplace(std::move(*painter));
    auto sound = testing::PulseServer::start();
    ASSERT_TRUE(sound) << sound.error();
    sound_ = std::move(*sound);
    pulse_.emplace("PULSE_SERVER", sound_->address());

    ASSERT_NO_FATAL_FAILURE(OnboardingWorld::SetUp());
    testing::register_platform_jwks_routes(*sim_, platform_);
    testing::register_session_event_routes(*sim_, platform_);
    testing::register_identity_routes(*sim_, platform_);
    auto signer = testing::SessionGrantSigner::create("key-e2e");
    ASSERT_TRUE(signer) << signer.error();
    signer_.emplace(std::move(*signer));
    {
      std::lock_guard lock(platform_.mutex);
      platform_.platform_jwks.keys = {signer_->jwk()};
    }
    serve_instances({kServedInstance});

    observed_ = std::make_shared<test::ObservedStore>(state_path(),
                                                      std::make_shared<compute_core::KeyringSeedStore>());
    store_ = observed_;
    SupervisorOptions options{rt_.executor(), &rt_.blocking(), store_, clock_, nullptr, sim_->origin()};
    options.local_policy_path = state_path().parent_path() / "local-policy.json";
    options.local_policy = compute_core::LocalPolicy{compute_core::PolicyAllowance::kAllowed,
                                                     compute_core::PolicyAllowance::kAllowed};
    options.host_access = desktop_host_access(rt_.executor(), rt_.blocking(), clock_);
    supervisor_ = std::make_shared<ComputeSupervisor>(std::move(options));
    ASSERT_NO_FATAL_FAILURE(store_enrolled_machine());
  }

  void TearDown() override {
    OnboardingWorld::TearDown();
    pulse_.reset();
    sound_.reset();
    if (painter_) (void)painter_->stop();
    painter_.reset();
    display_.reset();
    screen_.reset();
    secrets_.reset();
    bus_.reset();
  }

  // The runtime contract: each Instance started and without a workload.
  void serve_instances(const std::vector<std::string>& instance_ids) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& instance_id : instance_ids) {
      nlohmann::ordered_json entry;
      entry["instanceId"] = instance_id;
      entry["desiredRuntimeState"] = "started";
      entry["desiredStateRevision"] = 1;
      entries.push_back(std::move(entry));
    }
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts["cmp-1"] = {{"protocolVersion", 1}, {"instances", std::move(entries)}};
  }

  // A NATS connection of a user of its own.
  std::optional<server::SharedNatsConnection> nats_user_connection() {
    auto user = nats_->new_user(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(user) << user.error();
    if (!user) return std::nullopt;
    auto connection = nats_->connect_client(*user);
    EXPECT_TRUE(connection);
    if (!connection) return std::nullopt;
    return *connection;
  }

  // A viewer of `instance_id` on a NATS user of its own.
  std::unique_ptr<E2eViewer> viewer(std::string session_id,
                                    const std::string& instance_id = kServedInstance) {
    auto connection = nats_user_connection();
    if (!connection) return nullptr;
    return std::make_unique<E2eViewer>(std::move(*connection), std::move(session_id), addresses_,
                                       instance_id);
  }

  // The platform's command that makes the daemon run a runtime sync.
  bool request_runtime_sync() {
    auto connection = nats_user_connection();
    if (!connection) return false;
    const std::string_view body = "sync";
    return natsConnection_Publish(connection->get(), "org.org-1.compute.cmp-1.command", body.data(),
                                  static_cast<int>(body.size())) == NATS_OK &&
           natsConnection_Flush(connection->get()) == NATS_OK;
  }

  // The running daemon's host access, reached through the supervisor's executor slot.
  std::shared_ptr<HostAccess> host_access() {
    auto slot = supervisor_->executor_slot().try_lock();
    if (!slot || !**slot) return nullptr;
    auto executor = std::dynamic_pointer_cast<HostAccessExecutor>((**slot)->host_access);
    return executor ? executor->host_access() : nullptr;
  }

  // A grant the platform would give `user_id` (shown as `name`) for `session_id` on `instance_id`.
  std::string grant(const std::string& session_id, const std::string& user_id, const std::string& name,
                    const std::string& instance_id = kServedInstance) const {
    testing::SessionGrantFields fields;
    fields.issuer = sim_->origin();
    fields.instance_id = instance_id;
    fields.session_id = session_id;
    fields.user_id = user_id;
    fields.name = name;
    // No public STUN in here: a server on the namespace's loopback that nobody answers.
    fields.ice = nlohmann::ordered_json::array({{{"urls", {"stun:127.0.0.1:3478"}}}});
    return signer_->mint(fields);
  }

  // The observed state the daemon last reported for `instance_id`.
  std::optional<std::string> reported_state(const std::string& instance_id = kServedInstance) {
    std::lock_guard lock(platform_.mutex);
    for (auto report = platform_.runtime.reports.rbegin(); report != platform_.runtime.reports.rend();
         ++report) {
      if (auto state = reported_state_in(*report, instance_id)) return state;
    }
    return std::nullopt;
  }

  // How many runtime reports the platform has accepted.
  std::size_t runtime_reports() {
    std::lock_guard lock(platform_.mutex);
    return platform_.runtime.reports.size();
  }

  // The observed state of `instance_id` in the first report after the first `skipped` ones that names it.
  std::optional<std::string> first_reported_state_after(std::size_t skipped,
                                                        const std::string& instance_id = kServedInstance) {
    std::lock_guard lock(platform_.mutex);
    const auto& reports = platform_.runtime.reports;
    for (std::size_t index = skipped; index < reports.size(); ++index) {
      if (auto state = reported_state_in(reports[index], instance_id)) return state;
    }
    return std::nullopt;
  }

  // The (session id, event) pairs the platform has received, in order.
  std::vector<std::pair<std::string, std::string>> reported_session_events() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(platform_.mutex);
    for (const auto& batch : platform_.session_events.batches) {
      for (const auto& event : batch) out.emplace_back(event["sessionId"], event["event"]);
    }
    return out;
  }

  // The reason of the session's reported end, if one was reported.
  std::optional<std::string> reported_end_reason(const std::string& session_id) {
    std::lock_guard lock(platform_.mutex);
    for (const auto& batch : platform_.session_events.batches) {
      for (const auto& event : batch) {
        if (event["sessionId"] == session_id && event["event"] == "ended")
          return event.value("reason", std::string());
      }
    }
    return std::nullopt;
  }

  std::vector<LiveSession> live_sessions() const {
    return supervisor_->live_sessions()->sessions.subscribe().borrow();
  }

  static std::optional<std::string> reported_state_in(
      const testing::SimPlatformState::Runtime::Report& report, const std::string& instance_id) {
    if (!report.body.contains("reports")) return std::nullopt;
    for (const auto& item : report.body.at("reports")) {
      if (item["instanceId"] == instance_id) return item["observedRuntimeState"].get<std::string>();
    }
    return std::nullopt;
  }

  // The screen's size; a derived world may change it before SetUp.
  std::int32_t screen_width_ = 1280;
  std::int32_t screen_height_ = 720;
  std::vector<std::string> addresses_;
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<testing::SecretService> secrets_;
  std::unique_ptr<testing::XvfbServer> screen_;
  std::optional<testing::ScopedEnv> display_;
  std::optional<testing::ChildProcess> painter_;
  std::unique_ptr<testing::PulseServer> sound_;
  std::optional<testing::ScopedEnv> pulse_;
  std::optional<testing::SessionGrantSigner> signer_;
  std::shared_ptr<test::ObservedStore> observed_;
};

}  // namespace velkor::desktop_core::e2e_test
