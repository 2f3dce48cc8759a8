// Monitor changes against the shared test screen (left and right monitors of 1920x1080) and a real
// nats-server: the capture geometry follows the monitor asked for, an unusable index changes nothing
// and is answered with the reason, and a change capture fails is undone.

#include <gtest/gtest.h>

#include "nats_signaling/session_messages_rig.h"

namespace velkor::server {
namespace {

namespace mt = messages_testing;

// The X display's monitors, not a stand-in list.
struct ScreenRig : mt::MessagesRig {
  ScreenRig() : mt::MessagesRig(DisplayLister{}) {
    add_viewer("s1", std::vector<std::string>{"input"});
    serve();
  }

  session::v1::ConfigureScreenReply change_to(std::int32_t index, bool acknowledge_with_failure = false) {
    viewer->send(mt::msg_subject("s1"), mt::configure_message(mt::change_monitor("s1", index)),
                 "reply.monitor");
    if (index >= 0 && index < 2) {
      auto configure = next_configure();
      EXPECT_TRUE(configure);
      if (configure) {
        EXPECT_EQ(configure->request->change_monitor(), static_cast<std::uint32_t>(index));
        if (acknowledge_with_failure) {
          (void)configure->ack.send(
              common::fail(CaptureErrorKind::kFailed, "could not find video_source element"));
        } else {
          (void)configure->ack.send(ConfigureApplied{});
        }
      }
    }
    const auto reply = viewer->next_reply();
    EXPECT_TRUE(reply);
    return reply ? mt::decode_configure_reply(*reply) : session::v1::ConfigureScreenReply{};
  }
};

TEST(ChangeMonitor, TheGeometryFollowsTheMonitorAskedForEvenWhenItIsInUse) {
  ScreenRig rig;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(rig.change_to(1).error(), "");
    const auto selected = rig.geometry->snapshot();
    EXPECT_EQ(selected.monitor, 1u);
    EXPECT_EQ(selected.geometry.monitor_left, 1920);
    EXPECT_EQ(selected.geometry.capture_width, 1920);
    EXPECT_EQ(rig.screen_state().monitor, 1u);
  }
}

TEST(ChangeMonitor, AnUnusableIndexIsAnsweredWithItsReasonAndChangesNothing) {
  ScreenRig rig;
  for (const std::int32_t index : {5, -1}) {
    const std::string reason = "monitor index " + std::to_string(index) + " out of range";
    EXPECT_EQ(rig.change_to(index).error(), reason);
    EXPECT_TRUE(rig.logs.contains("failed to change monitor: " + reason, kNatsSignalingLogTarget));
  }
  EXPECT_EQ(rig.geometry->snapshot().monitor, 0u);
  EXPECT_EQ(rig.screen_state(), ScreenState{});
  EXPECT_TRUE(rig.capture_idle());
}

TEST(ChangeMonitor, AChangeCaptureFailsIsUndone) {
  ScreenRig rig;
  const auto before = rig.geometry->snapshot();
  EXPECT_EQ(rig.change_to(1, true).error(), "could not find video_source element");
  EXPECT_TRUE(testing::eventually([&] { return rig.geometry->snapshot() == before; }));
  EXPECT_EQ(rig.screen_state().monitor, 0u);
}

}  // namespace
}  // namespace velkor::server
