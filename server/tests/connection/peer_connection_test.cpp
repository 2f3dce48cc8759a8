// Building a viewer's connection on a scripted stack: what the stack is asked to build, what the
// connection record holds, the first bitrate desktop capture hears, and the failures that leave
// nothing running.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "connection/connection_test_support.h"
#include "runtime/broadcast.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "server/connection/peer_connection.h"
#include "support/fake_webrtc.h"

namespace velkor::server {

namespace {

using fake_webrtc::FakePeerConnection;

ConnectionContext peer_build_context(runtime::Sender<SessionCommand> commands,
                                     runtime::Sender<DesktopCaptureMsg> desktop,
                                     std::shared_ptr<BitrateArbiter> arbiter) {
  return ConnectionContext{
      .session_id = "s1",
      .ice_servers = {},
      .nat_one_to_one = std::nullopt,
      .udp_port_first = 42000,
      .udp_port_last = 42099,
      .cancel = {},
      .commands = std::move(commands),
      .capture = CaptureHandles{.input_commands = runtime::make_channel<InputCommand>(4).first,
                                .video_frames = runtime::make_broadcast<EncodedFrame>(16).first,
                                .desktop_commands = desktop,
                                .viewer_count = connection_test::make_viewer_count(),
                                .audio_frames = runtime::make_broadcast<AudioFrame>(8).first,
                                .cursor_updates = runtime::make_broadcast<CursorData>(8).first,
                                .cursor_requests = runtime::make_channel<CursorRequest>(1).first,
                                .clipboard_updates =
                                    runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first,
                                .clipboard_commands = runtime::make_channel<ClipboardCommand>(4).first,
                                .still_latch = nullptr},
      .arbiter = std::move(arbiter),
      // openh264enc at 1280 x 720 x 30.
      .encoder_name = "openh264enc",
      .display_state = runtime::make_watch<std::optional<DisplayState>>(std::nullopt).second,
      .pixel_rate = 1280ull * 720 * 30,
      .codec = kCodecH264,
  };
}

struct PeerBuildRig {
  PeerBuildRig() {
    auto [desktop_tx, desktop_rx] = runtime::make_channel<DesktopCaptureMsg>(8);
    desktop_commands.emplace(std::move(desktop_rx));
    auto [commands_tx, commands_rx] = runtime::make_channel<SessionCommand>(kSessionCommandCapacity);
    session_commands.emplace(std::move(commands_rx));
    context.emplace(peer_build_context(std::move(commands_tx), desktop_tx,
                                       BitrateArbiter::create(desktop_tx, runtime.executor())));
  }

  ConnectionEnvironment environment() {
    return ConnectionEnvironment{
        .executor = runtime.executor(),
        .clock = clock,
        .peer_factory = [this](const webrtc::PeerConnectionSetup& made,
                               std::shared_ptr<webrtc::PeerConnectionEvents> events)
            -> std::expected<std::shared_ptr<webrtc::PeerConnection>, ConnectionError> {
          setup = made;
          handler = std::move(events);
          if (refuse_peer) return connection_failure(std::string("the stack refused"));
          return peer;
        }};
  }

  std::expected<BuiltConnection, ConnectionError> build() {
    auto result = connection_test::spawn_for_result<std::expected<BuiltConnection, ConnectionError>>(
        runtime.executor(), create_peer_connection(*context, environment()),
        connection_failure(std::string("the construction task failed")));
    if (result.wait_for(connection_test::kTaskLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the construction did not finish";
      return connection_failure(std::string("timed out"));
    }
    return result.get();
  }

  runtime::Runtime runtime{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakePeerConnection> peer = std::make_shared<FakePeerConnection>();
  std::optional<ConnectionContext> context;
  std::optional<runtime::Receiver<DesktopCaptureMsg>> desktop_commands;
  std::optional<runtime::Receiver<SessionCommand>> session_commands;
  std::optional<webrtc::PeerConnectionSetup> setup;
  std::shared_ptr<webrtc::PeerConnectionEvents> handler;
  bool refuse_peer = false;
};

}  // namespace

TEST(PeerConnectionBuild, AsksTheStackForTheSessionsCodecOnOnePortAndStartsAtTheEncodersRate) {
  PeerBuildRig rig;
  rig.context->ice_servers.resize(1);
  rig.context->ice_servers[0].add_urls("turn:relay.example:3478");
  rig.context->ice_servers[0].set_username("u");
  rig.context->ice_servers[0].set_credential("p w");
  auto built = rig.build();
  ASSERT_TRUE(built) << built.error().text();

  ASSERT_TRUE(rig.setup);
  EXPECT_EQ(rig.setup->video.mime_type, "video/H264");
  EXPECT_EQ(rig.setup->video.payload_type, 102);
  EXPECT_TRUE(rig.setup->video.fmtp.ends_with("profile-level-id=42e033"));
  EXPECT_EQ(rig.setup->audio.mime_type, "audio/opus");
  EXPECT_GE(rig.setup->port, 42000);
  EXPECT_LE(rig.setup->port, 42099);
  EXPECT_EQ(rig.setup->turn_servers, std::vector<std::string>{"turn://u:p%20w@relay.example:3478"});
  EXPECT_TRUE(rig.setup->on_transport_feedback);
  EXPECT_TRUE(rig.handler);

  const auto tracks = rig.peer->tracks();
  ASSERT_EQ(tracks.size(), 2u);
  auto& connection = built->connection;
  EXPECT_EQ(connection.video_track, tracks[0].track);
  EXPECT_EQ(connection.audio_track, tracks[1].track);
  EXPECT_EQ(connection.video_ssrc, tracks[0].ssrc);
  EXPECT_EQ(connection.audio_ssrc, tracks[1].ssrc);
  EXPECT_EQ(rig.peer->count("add_track velkor-desktop-video video video/H264"), 1u);
  EXPECT_EQ(rig.peer->count("add_track velkor-desktop-audio audio audio/opus"), 1u);
  EXPECT_EQ(connection.rtcp_tasks.size(), 2u);
  EXPECT_EQ(connection.peer_state.borrow(), webrtc::PeerConnectionState::New);
  EXPECT_FALSE(connection.connected.borrow());
  EXPECT_TRUE(connection.children.cursor && connection.children.display && connection.children.clipboard);

  // openh264enc at 1280 x 720 x 30: 15 % of the pixel rate, 4147 kbit/s, below the 12 Mbit/s start cap.
  auto first = rig.desktop_commands->recv_for(std::chrono::steady_clock::now() + connection_test::kTaskLimit);
  ASSERT_TRUE(first);
  const auto* bitrate = std::get_if<desktop_capture_msg::Bitrate>(&*first);
  ASSERT_NE(bitrate, nullptr);
  EXPECT_EQ(bitrate->target_kbps, 4147u);
  EXPECT_EQ(bitrate->peak_kbps, 4147u);

  built->connection.cancel.cancel();
}

TEST(PeerConnectionBuild, FailuresReturnTheStacksError) {
  struct Case {
    const char* name;
    const char* failing;  // the fake's operation to fail, or nothing: refuse the peer itself
    const char* error;
  };
  const Case cases[] = {
      {"peer refused", nullptr, "the stack refused"},
      {"video track refused", "add_track velkor-desktop-video", "no video"},
      {"audio track refused", "add_track velkor-desktop-audio", "no audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerBuildRig rig;
    if (c.failing) {
      rig.peer->fail(c.failing, c.error);
    } else {
      rig.refuse_peer = true;
    }
    auto built = rig.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text(), c.error);
  }
}

}  // namespace velkor::server
