// `end_session` through the dispatcher against a desktop served end to end (the host-access end-to-end
// world): the streaming viewer is told its session ended, the platform hears why, and the live-session
// list the interface shows empties.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/command_world.h"
#include "host_access_e2e_rig.h"

namespace velkor::desktop_core::e2e_test {
namespace {

using test::eventually;
using test::run;

constexpr const char* kReason = "ended by the person at the host";

class EndSessionCommandE2e : public HostAccessE2e {
 protected:
  app::CommandOutcome end_session(const std::string& session_id) {
    app::CommandContext context;
    context.app.executor = rt_.executor();
    context.supervisor = supervisor_;
    return app::test::answer_of("end_session",
                                *app::test::start_call(context, "end_session", {{"sessionId", session_id}}));
  }
};

TEST_F(EndSessionCommandE2e, EndsTheServedSessionOnceAndTheViewerSeesItEnd) {
  // Nothing is served before the daemon runs.
  EXPECT_EQ(end_session("sess-owner"), app::CommandOutcome(false));

  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running() && reported_state() == "running"; }, kE2eViewerWait));
  auto owner = viewer("sess-owner");
  ASSERT_TRUE(owner);
  owner->send_create(grant(owner->session_id(), kMachineOwner, "Ada Lovelace"));
  auto created = owner->create_reply();
  ASSERT_TRUE(created && created->accepted());
  ASSERT_TRUE(owner->start());
  ASSERT_TRUE(owner->relay_until([&] { return owner->peer().decoded_video_frames() > 0; }))
      << "viewer ICE " << owner->peer().ice_connection_state();
  ASSERT_TRUE(eventually([&] { return live_sessions().size() == 1; }));

  // A session no controller holds, and an empty id, end nothing.
  EXPECT_EQ(end_session("sess-unknown"), app::CommandOutcome(false));
  EXPECT_EQ(end_session(""), app::CommandOutcome(false));
  EXPECT_EQ(live_sessions().size(), 1U);

  EXPECT_EQ(end_session("sess-owner"), app::CommandOutcome(true));
  ASSERT_TRUE(owner->relay_until([&] { return !owner->ends().empty(); }));
  EXPECT_EQ(owner->ends().front().session_id(), "sess-owner");
  EXPECT_EQ(owner->ends().front().reason(), kReason);
  EXPECT_TRUE(eventually([&] { return live_sessions().empty(); }));
  EXPECT_TRUE(eventually([&] { return reported_end_reason("sess-owner") == kReason; }, kE2eViewerWait))
      << reported_end_reason("sess-owner").value_or("no end reported");
  // Once ended, it is not there to end again.
  EXPECT_EQ(end_session("sess-owner"), app::CommandOutcome(false));
  EXPECT_TRUE(running());
}

}  // namespace
}  // namespace velkor::desktop_core::e2e_test
