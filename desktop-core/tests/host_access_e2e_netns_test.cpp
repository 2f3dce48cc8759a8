// Host access end to end with the real daemon: a stored state starts it, the runtime contract's
// Instance without a workload is served, the owner's viewer streams without a prompt, another
// user's is asked about once and allowed or declined, turning host access off ends every session
// (their ends reach the platform) and reports the Instance blocked, a sign-out while serving stops
// the daemon before the identity goes, a session controller that died is reaped and its Instance
// served again by the next runtime sync, and two Instances share one capture and one SIGNALING link.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_core/consent_broker.h"
#include "desktop_core/local_switches.h"
#include "host_access_e2e_rig.h"
#include "host_access_support.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/desktop_capture/latency_stamp.h"
#include "testing/scoped_env.h"

namespace velkor::desktop_core::e2e_test {
namespace {

using compute_core::ComputeStatus;
using test::eventually;
using test::run;
using SessionEvents = std::vector<std::pair<std::string, std::string>>;

// Starts the daemon from the stored state and waits until the platform hears the Instance running.
void start_serving(HostAccessE2e& world) {
  run(world.rt_, world.supervisor_->start());
  ASSERT_TRUE(
      eventually([&] { return world.running() && world.reported_state() == "running"; }, kE2eViewerWait))
      << "running " << world.running() << ", reported " << world.reported_state().value_or("nothing");
}

// The owner's viewer: admitted without a prompt, then started until the first picture is decoded.
void stream_as_owner(HostAccessE2e& world, E2eViewer& owner, testing::WebrtcViewerOptions options = {}) {
  owner.send_create(world.grant(owner.session_id(), kMachineOwner, "Ada Lovelace", owner.instance_id()));
  auto created = owner.create_reply();
  ASSERT_TRUE(created) << "no create reply";
  ASSERT_TRUE(created->accepted()) << created->error();
  EXPECT_TRUE(world.supervisor_->consent_broker()->pending_now().empty());
  ASSERT_TRUE(owner.start(std::move(options)));
  ASSERT_TRUE(owner.relay_until([&] { return owner.peer().decoded_video_frames() > 0; }))
      << "viewer ICE " << owner.peer().ice_connection_state();
}

// Another user's create: exactly one request waits on the broker, shown as the interface reads it;
// the person's answer settles it. Answers the create reply the viewer then gets.
std::optional<session::v1::SessionCreateResponse> ask_and_answer(HostAccessE2e& world, E2eViewer& guest,
                                                                 const std::string& user_id,
                                                                 const std::string& name, bool approved) {
  auto broker = world.supervisor_->consent_broker();
  const auto asked_at = world.clock_->unix_ms();
  guest.send_create(world.grant(guest.session_id(), user_id, name));
  EXPECT_TRUE(eventually([&] { return !broker->pending_now().empty(); }, kE2eViewerWait));
  const auto pending = broker->pending_now();
  EXPECT_EQ(pending.size(), 1U);
  if (pending.empty()) return std::nullopt;
  const auto& request = pending.front();
  EXPECT_GE(request.expires_at_unix_ms, asked_at + 30000);
  EXPECT_LE(request.expires_at_unix_ms, world.clock_->unix_ms() + 30000);
  EXPECT_EQ(consent_requests_json(pending).dump(),
            R"([{"request_id":)" + std::to_string(request.request_id) + R"(,"session_id":")" +
                guest.session_id() + R"(","viewer_name":")" + name +
                R"(","viewer_email":null,"capabilities":["input","clipboard"],"expires_at_unix_ms":)" +
                std::to_string(request.expires_at_unix_ms) + "}]");
  broker->decide(request.request_id, approved);
  auto reply = guest.create_reply();
  EXPECT_TRUE(broker->pending_now().empty());
  return reply;
}

// Serving, with the owner's viewer "sess-owner" streaming as the one live session.
void serve_streaming_owner(HostAccessE2e& world, std::unique_ptr<E2eViewer>& owner) {
  ASSERT_NO_FATAL_FAILURE(start_serving(world));
  owner = world.viewer("sess-owner");
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(world, *owner));
  ASSERT_TRUE(eventually([&] { return world.live_sessions().size() == 1; }));
}

std::vector<std::optional<std::string>> viewer_names(const std::vector<LiveSession>& sessions) {
  std::vector<std::optional<std::string>> names;
  for (const auto& session : sessions) names.push_back(session.viewer);
  return names;
}

bool reported(const SessionEvents& events, const std::string& session_id, const std::string& event) {
  return std::find(events.begin(), events.end(), std::make_pair(session_id, event)) != events.end();
}

// Ends the Instance's controller task the way a fault inside it would: nothing else is told. Answers
// the controller.
boost::asio::awaitable<std::shared_ptr<server::SessionController>> abort_session_controller(
    std::shared_ptr<HostAccess> host, std::string instance_id) {
  auto state = co_await host->state().lock();
  auto served = state->served.find(instance_id);
  if (served == state->served.end()) co_return nullptr;
  served->second.task.abort();
  co_return served->second.controller;
}

// Whether any of the controller's signaling handlers still answers its subjects.
bool signaling_handlers_running(const server::SessionController& controller) {
  std::lock_guard lock(controller.endpoint()->mu);
  const auto& endpoint = controller.endpoint()->endpoint;
  return endpoint && std::any_of(endpoint->handlers.begin(), endpoint->handlers.end(),
                                 [](const auto& handler) { return !handler.is_finished(); });
}

boost::asio::awaitable<std::size_t> hub_session_count(std::shared_ptr<server::SessionHub> hub) {
  co_return co_await hub->session_count();
}

boost::asio::awaitable<bool> session_controller_ended(std::shared_ptr<HostAccess> host,
                                                      std::string instance_id) {
  auto state = co_await host->state().lock();
  auto served = state->served.find(instance_id);
  co_return served != state->served.end() && served->second.task.is_finished();
}

TEST_F(HostAccessE2e, TheOwnerIsServedOthersAreAskedAndTurningHostAccessOffEndsEverySession) {
  ASSERT_NO_FATAL_FAILURE(start_serving(*this));
  auto owner = viewer("sess-owner");
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *owner));

  auto guest = viewer("sess-guest");
  ASSERT_TRUE(guest);
  auto admitted = ask_and_answer(*this, *guest, "user-2", "Grace Hopper", true);
  ASSERT_TRUE(admitted) << "no create reply";
  EXPECT_TRUE(admitted->accepted()) << admitted->error();
  // The served screen as the capture's monitor source enumerates it: one monitor, one display.
  ASSERT_EQ(admitted->monitors_size(), 1);
  EXPECT_EQ(admitted->monitors(0).width(), screen_width_);
  EXPECT_EQ(admitted->monitors(0).height(), screen_height_);
  EXPECT_TRUE(admitted->displays().contains(0));
  ASSERT_TRUE(guest->start());
  ASSERT_TRUE(eventually([&] { return live_sessions().size() == 2; }));
  const std::vector<std::optional<std::string>> both = {"Ada Lovelace", "Grace Hopper"};
  EXPECT_EQ(viewer_names(live_sessions()), both);

  auto declined = viewer("sess-declined");
  ASSERT_TRUE(declined);
  auto answer = ask_and_answer(*this, *declined, "user-3", "Alan Turing", false);
  ASSERT_TRUE(answer) << "no create reply";
  EXPECT_FALSE(answer->accepted());
  EXPECT_EQ(answer->error(), "the host declined the session");
  EXPECT_EQ(live_sessions().size(), 2U);

  // Turned off at the machine: both sessions end, the platform hears both ends and the Instance blocked.
  ASSERT_TRUE(run(rt_, set_local_switch(rt_.blocking(), supervisor_->local_policy_store(),
                                        LocalSwitch::kHostAccess, false)));
  ASSERT_TRUE(eventually(
      [&] {
        const auto events = reported_session_events();
        return reported(events, "sess-owner", "ended") && reported(events, "sess-guest", "ended");
      },
      kE2eViewerWait))
      << ::testing::PrintToString(reported_session_events());
  EXPECT_TRUE(live_sessions().empty());
  ASSERT_TRUE(eventually([&] { return reported_state() == "blocked"; }, kE2eViewerWait))
      << reported_state().value_or("nothing");
  const auto events = reported_session_events();
  EXPECT_TRUE(reported(events, "sess-owner", "started"));
  EXPECT_TRUE(reported(events, "sess-guest", "started"));
  for (const auto& [session_id, event] : events) EXPECT_NE(session_id, "sess-declined") << event;
  EXPECT_TRUE(running()) << "only host access stopped, not the machine";
}

// What the supervisor had done when the store's clear began.
struct WhenTheIdentityWent {
  bool executors_gone = false;
  bool live_sessions_empty = false;
  bool session_end_reported = false;
};

TEST_F(HostAccessE2e, SigningOutWhileServingStopsTheDaemonBeforeTheIdentityGoes) {
  std::unique_ptr<E2eViewer> owner;
  ASSERT_NO_FATAL_FAILURE(serve_streaming_owner(*this, owner));

  WhenTheIdentityWent at_clear;
  observed_->on_clear = [&] {
    auto slot = supervisor_->executor_slot().try_lock();
    at_clear.executors_gone = slot && !**slot;
    at_clear.live_sessions_empty = live_sessions().empty();
    at_clear.session_end_reported = reported(reported_session_events(), "sess-owner", "ended");
  };
  ASSERT_TRUE(run(rt_, supervisor_->sign_out()));
  EXPECT_TRUE(at_clear.executors_gone);
  EXPECT_TRUE(at_clear.live_sessions_empty);
  EXPECT_TRUE(at_clear.session_end_reported) << "the last flush ran as the daemon stopped";

  EXPECT_EQ(status(), ComputeStatus::not_enrolled());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  auto seed = compute_core::KeyringSeedStore().read_seed();
  ASSERT_TRUE(seed) << seed.error().text();
  EXPECT_FALSE(*seed) << "the machine key's seed left the credential store";
}

TEST_F(HostAccessE2e, ADeadSessionControllerIsReapedAndItsInstanceServedAgainInTheSamePass) {
  std::unique_ptr<E2eViewer> owner;
  ASSERT_NO_FATAL_FAILURE(serve_streaming_owner(*this, owner));

  common::LogCapture logs;
  auto host = host_access();
  ASSERT_TRUE(host);
  const auto dead = run(rt_, abort_session_controller(host, kServedInstance));
  ASSERT_TRUE(dead);
  ASSERT_TRUE(eventually([&] { return run(rt_, session_controller_ended(host, kServedInstance)); }));
  const std::size_t reports_before = runtime_reports();
  ASSERT_TRUE(request_runtime_sync());

  ASSERT_TRUE(eventually([&] { return runtime_reports() > reports_before; }, kE2eViewerWait));
  EXPECT_EQ(first_reported_state_after(reports_before), "running")
      << "served again by the pass that reaped it";
  EXPECT_TRUE(logs.contains(
      common::log_fields(
          "reaping a dead session controller",
          {{"instance", kServedInstance}, {"outcome", "the controller task panicked: the task was aborted"}}),
      kHostAccessLogTarget));
  EXPECT_TRUE(eventually([&] { return reported_end_reason("sess-owner").has_value(); }, kE2eViewerWait));
  EXPECT_EQ(reported_end_reason("sess-owner"), "the session controller stopped");
  EXPECT_TRUE(owner->relay_until([&] { return !owner->ends().empty(); }));
  ASSERT_EQ(owner->ends().size(), 1U);
  EXPECT_EQ(owner->ends().front().reason(), "the session controller stopped");
  EXPECT_TRUE(live_sessions().empty());
  EXPECT_FALSE(signaling_handlers_running(*dead))
      << "the dead controller still answers the Instance's subjects";

  // The Instance answers again through its new controller alone.
  auto again = viewer("sess-again");
  ASSERT_TRUE(again);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *again));
  ASSERT_TRUE(eventually([&] { return live_sessions().size() == 1; }));
  EXPECT_EQ(live_sessions().front().session_id, "sess-again");
  EXPECT_EQ(run(rt_, hub_session_count(dead->hub())), 0U);
}

boost::asio::awaitable<std::vector<compute_core::Capability>> capabilities_of(
    std::shared_ptr<HostAccess> host) {
  co_return co_await host->capabilities();
}

TEST_F(HostAccessE2e, AnXServerLostWhileServingIsReportedUnavailableAndServedAgainOnceBack) {
  std::unique_ptr<E2eViewer> owner;
  ASSERT_NO_FATAL_FAILURE(serve_streaming_owner(*this, owner));
  auto host = host_access();
  ASSERT_TRUE(host);
  common::LogCapture logs;
  ASSERT_TRUE(screen_->kill());

  // Serving stops on the loss itself, before any runtime sync asks.
  EXPECT_TRUE(eventually([&] { return live_sessions().empty(); }, kE2eViewerWait));
  EXPECT_TRUE(
      eventually([&] { return reported(reported_session_events(), "sess-owner", "ended"); }, kE2eViewerWait));
  EXPECT_TRUE(run(rt_, capabilities_of(host)).empty());
  const std::size_t before_loss = runtime_reports();
  ASSERT_TRUE(request_runtime_sync());
  ASSERT_TRUE(eventually([&] { return runtime_reports() > before_loss; }, kE2eViewerWait));
  EXPECT_EQ(first_reported_state_after(before_loss), "unavailable");
  const auto lines = logs.lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.starts_with("rebuilding the video pipeline");
  })) << "a dead display is no encoder fault";

  ASSERT_TRUE(screen_->start_again());
  EXPECT_EQ(
      run(rt_, capabilities_of(host)),
      (std::vector<compute_core::Capability>{{"desktop_capture", std::string(kDesktopCaptureVersion)}}));
  const std::size_t before_return = runtime_reports();
  ASSERT_TRUE(request_runtime_sync());
  ASSERT_TRUE(eventually([&] { return runtime_reports() > before_return; }, kE2eViewerWait));
  EXPECT_EQ(first_reported_state_after(before_return), "running");
  auto again = viewer("sess-again");
  ASSERT_TRUE(again);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *again));
}

TEST_F(HostAccessE2e, TwoInstancesShareOneHostCaptureAndOneSignalingLink) {
  const std::string second = "inst-host-2";
  serve_instances({kServedInstance, second});
  common::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start_serving(*this));
  EXPECT_EQ(reported_state(second), "running");

  // Each Instance answers its own subjects, with grants for itself.
  auto first_viewer = viewer("sess-first");
  auto second_viewer = viewer("sess-second", second);
  ASSERT_TRUE(first_viewer && second_viewer);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *first_viewer));
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *second_viewer));
  ASSERT_TRUE(eventually([&] { return live_sessions().size() == 2; }));

  EXPECT_EQ(
      host_access_test::log_count(logs, "velkor_desktop_core::capture", "host capture pipelines started"),
      1U);
  EXPECT_EQ(requests_to("/api/compute/signaling-credentials"), 1U);
}

// The capture task runs the encoder the message names whatever its `codec` says, so a message that
// calls vp9enc H.264 must not pass the rule that keeps the codec while others watch.
TEST_F(HostAccessE2e, AnEncoderChangeWhoseCodecHidesItsEncoderIsRefusedAndBothViewersKeepDecoding) {
  std::unique_ptr<E2eViewer> owner;
  ASSERT_NO_FATAL_FAILURE(serve_streaming_owner(*this, owner));
  auto guest = viewer("sess-guest");
  ASSERT_TRUE(guest);
  const auto admitted = ask_and_answer(*this, *guest, "user-2", "Grace Hopper", true);
  ASSERT_TRUE(admitted && admitted->accepted());
  // Only encoders a connection can carry are offered (this GStreamer has no AV1 payloader).
  for (const auto& offered : admitted->encoders()) {
    EXPECT_NE(offered.encoder_case(), remote_desktop::v1::EncoderConf::kAv1Enc);
  }
  ASSERT_TRUE(guest->start());
  ASSERT_TRUE(guest->relay_until([&] { return guest->peer().decoded_video_frames() > 0; }))
      << "viewer ICE " << guest->peer().ice_connection_state();
  const std::string running = server::active_encoder_name();

  remote_desktop::v1::EncoderConf disguised = server::encoder_preset(remote_desktop::v1::EncoderConf::kVp9);
  disguised.set_codec(remote_desktop::v1::CODEC_H264);
  const auto answer = guest->change_encoder(disguised);
  ASSERT_TRUE(answer) << "no answer to the encoder change";
  EXPECT_EQ(answer->error(), "the requested codec 1 is not the codec of vp9enc");
  EXPECT_TRUE(answer->codec_change_refused());
  EXPECT_EQ(server::active_encoder_name(), running);

  // Both go on decoding the codec they negotiated.
  for (E2eViewer* watching : {owner.get(), guest.get()}) {
    SCOPED_TRACE(watching->session_id());
    const std::size_t before = watching->peer().decoded_video_frames();
    EXPECT_TRUE(watching->relay_until([&] { return watching->peer().decoded_video_frames() > before + 30; }))
        << "decoded " << watching->peer().decoded_video_frames() - before << " more";
  }
}

// A screen wide enough for the latency stamp's strip (1536 samples).
class HostAccessE2eWideScreen : public HostAccessE2e {
 public:
  HostAccessE2eWideScreen() {
    screen_width_ = 1600;
    screen_height_ = 900;
  }
};

// The owner's viewer, keeping the rows of the latency stamp's strip, reads `pictures` pictures.
E2eViewer::StampedPictures stream_and_read_stamps(HostAccessE2e& world, std::size_t pictures) {
  auto owner = world.viewer("sess-owner");
  EXPECT_TRUE(owner);
  if (!owner) return {};
  stream_as_owner(world, *owner, {.kept_luma_rows = server::kLatencyBlock});
  if (::testing::Test::HasFatalFailure()) return {};
  return owner->read_latency_stamps(pictures);
}

TEST_F(HostAccessE2eWideScreen, AnEmptyLatencyStampVariableStampsTheFramesAViewerDecodes) {
  testing::ScopedEnv stamp(server::kLatencyStampVariable, "");
  common::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start_serving(*this));
  const auto frames = stream_and_read_stamps(*this, 20);
  EXPECT_EQ(frames.read, 20U);
  // Coding may blur a picture now and then; nearly all carry the stamp.
  EXPECT_GE(frames.stamped, 18U) << "of " << frames.read;
  EXPECT_TRUE(logs.contains("latency stamp enabled on pad src", server::kLatencyStampTarget));
}

TEST_F(HostAccessE2eWideScreen, WithoutTheLatencyStampVariableFramesAreUntouched) {
  testing::ScopedEnv stamp(server::kLatencyStampVariable, std::nullopt);
  common::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start_serving(*this));
  const auto frames = stream_and_read_stamps(*this, 20);
  EXPECT_EQ(frames.read, 20U);
  EXPECT_EQ(frames.stamped, 0U);
  EXPECT_FALSE(logs.contains("latency stamp enabled on pad src", server::kLatencyStampTarget));
}

}  // namespace
}  // namespace velkor::desktop_core::e2e_test
