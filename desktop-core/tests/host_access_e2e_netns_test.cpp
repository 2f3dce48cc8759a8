// Host access end to end with the real daemon: a stored state starts it, the runtime contract's
// Instance without a workload is served, the owner's viewer streams without a prompt, another
// user's is asked about once and allowed or declined, turning host access off ends every session
// (their ends reach the platform) and reports the Instance blocked, and a sign-out while serving
// stops the daemon before the identity goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_core/consent_broker.h"
#include "desktop_core/local_switches.h"
#include "host_access_e2e_rig.h"

namespace velkor::desktop_core::e2e_test {
namespace {

using compute_core::ComputeStatus;
using test::eventually;
using test::run;
using SessionEvents = std::vector<std::pair<std::string, std::string>>;

// Starts the daemon from the stored state and waits until the platform hears the Instance running.
void start_serving(HostAccessE2e& world) {
  run(world.rt_, world.supervisor_->start());
  ASSERT_TRUE(eventually([&] { return world.running() && world.reported_state() == "running"; }, kE2eViewerWait))
      << "running " << world.running() << ", reported " << world.reported_state().value_or("nothing");
}

// The owner's viewer: admitted without a prompt, then started until the first picture is decoded.
void stream_as_owner(HostAccessE2e& world, E2eViewer& owner) {
  owner.send_create(world.grant(owner.session_id(), kMachineOwner, "Ada Lovelace"));
  auto created = owner.create_reply();
  ASSERT_TRUE(created) << "no create reply";
  ASSERT_TRUE(created->accepted()) << created->error();
  EXPECT_TRUE(world.supervisor_->consent_broker()->pending_now().empty());
  ASSERT_TRUE(owner.start());
  ASSERT_TRUE(owner.relay_until([&] { return owner.peer().decoded_video_frames() > 0; }))
      << "viewer ICE " << owner.peer().ice_connection_state();
}

// Another user's create: exactly one request waits on the broker, shown as the interface reads it;
// the person's answer settles it. Answers the create reply the viewer then gets.
std::optional<session::v1::SessionCreateResponse> ask_and_answer(HostAccessE2e& world, E2eViewer& guest,
                                                                 const std::string& user_id, const std::string& name,
                                                                 bool approved) {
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
            R"([{"request_id":)" + std::to_string(request.request_id) + R"(,"session_id":")" + guest.session_id() +
                R"(","viewer_name":")" + name +
                R"(","viewer_email":null,"capabilities":["input","clipboard"],"expires_at_unix_ms":)" +
                std::to_string(request.expires_at_unix_ms) + "}]");
  broker->decide(request.request_id, approved);
  auto reply = guest.create_reply();
  EXPECT_TRUE(broker->pending_now().empty());
  return reply;
}

std::vector<std::optional<std::string>> viewer_names(const std::vector<LiveSession>& sessions) {
  std::vector<std::optional<std::string>> names;
  for (const auto& session : sessions) names.push_back(session.viewer);
  return names;
}

bool reported(const SessionEvents& events, const std::string& session_id, const std::string& event) {
  return std::find(events.begin(), events.end(), std::make_pair(session_id, event)) != events.end();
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
  ASSERT_TRUE(run(rt_, set_local_switch(rt_.blocking(), supervisor_->local_policy_store(), LocalSwitch::kHostAccess,
                                        false)));
  ASSERT_TRUE(eventually([&] {
    const auto events = reported_session_events();
    return reported(events, "sess-owner", "ended") && reported(events, "sess-guest", "ended");
  }, kE2eViewerWait)) << ::testing::PrintToString(reported_session_events());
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
  ASSERT_NO_FATAL_FAILURE(start_serving(*this));
  auto owner = viewer("sess-owner");
  ASSERT_TRUE(owner);
  ASSERT_NO_FATAL_FAILURE(stream_as_owner(*this, *owner));
  ASSERT_TRUE(eventually([&] { return live_sessions().size() == 1; }));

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

}  // namespace
}  // namespace velkor::desktop_core::e2e_test
