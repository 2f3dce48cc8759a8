// An accepted create on the shared test X server: the reply names its monitors (LEFT primary, RIGHT
// beside it) and their displays as the X server reports them.

#include "server/nats_signaling/session_create.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "auth/grant_auth_fixture.h"
#include "nats_signaling/session_create_rig.h"
#include "proto/session_create.h"

namespace velkor::server {
namespace {

using SessionCreateOnDesktop = auth_test::GrantAuthFixture;

TEST_F(SessionCreateOnDesktop, TheReplyListsTheMonitorsAndDisplaysOfTheScreen) {
  create_testing::CreateRig rig(clock_, make_authenticator());
  // The X display's own displays in place of the rig's stand-in list.
  rig.display->list_displays = nullptr;
  rig.serve_create();
  testing::SessionGrantFields fields = grant_fields();
  session::v1::SessionCreateRequest request;
  request.set_username("grace");
  request.set_session_grant(signer_->mint(fields));
  const auto payload = rig.request(proto::encode(request));
  ASSERT_TRUE(payload);
  const auto reply = create_testing::decode_create_reply(*payload);
  ASSERT_TRUE(reply.accepted());

  struct ExpectedMonitor {
    bool primary;
    std::int32_t x;
  };
  const std::vector<ExpectedMonitor> expected{{true, 0}, {false, 1920}};
  ASSERT_EQ(reply.monitors_size(), static_cast<int>(expected.size()));
  for (int i = 0; i < reply.monitors_size(); ++i) {
    const auto& monitor = reply.monitors(i);
    EXPECT_EQ(monitor.index(), i);
    EXPECT_EQ(monitor.primary(), expected[static_cast<std::size_t>(i)].primary) << i;
    EXPECT_EQ(monitor.x(), expected[static_cast<std::size_t>(i)].x) << i;
    EXPECT_EQ(monitor.y(), 0) << i;
    EXPECT_EQ(monitor.width(), 1920) << i;
    EXPECT_EQ(monitor.height(), 1080) << i;
    ASSERT_TRUE(reply.displays().contains(static_cast<std::uint32_t>(i)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        reply.displays().at(static_cast<std::uint32_t>(i)), proto::display_modes(1920, 1080)));
  }
}

}  // namespace
}  // namespace velkor::server
