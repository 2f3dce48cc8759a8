#pragma once
// The session side of the connection tests that run real viewers: the served desktop's capture
// handles (with the ends the test keeps), handed to every connection as session start hands them,
// and a connection built on webrtcbin and started as session start does on admission.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connection/connection_test_support.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "server/connection/peer_connection.h"
#include "support/capture_test_support.h"

namespace velkor::server::connection_test {

inline constexpr std::chrono::seconds kRigFeedbackTimeout{60};

struct ServedDesktop {
  Channel<InputCommand> input{16};
  Channel<DesktopCaptureMsg> commands{8};
  Channel<CursorRequest> cursor_requests{kCursorRequestCapacity};
  Channel<ClipboardCommand> clipboard_commands{4};
  runtime::BroadcastSender<EncodedFrame> video = runtime::make_broadcast<EncodedFrame>(16).first;
  runtime::BroadcastSender<AudioFrame> audio = runtime::make_broadcast<AudioFrame>(8).first;
  runtime::BroadcastSender<CursorData> cursors =
      runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity).first;
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard =
      runtime::make_broadcast<remote_desktop::v1::ClipboardData>(4).first;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count = make_viewer_count();
  runtime::WatchSender<std::optional<DisplayState>> display =
      runtime::make_watch<std::optional<DisplayState>>(std::nullopt).first;

  CaptureHandles handles() const {
    return CaptureHandles{.input_commands = input.tx,
                          .video_frames = video,
                          .desktop_commands = commands.tx,
                          .viewer_count = viewer_count,
                          .audio_frames = audio,
                          .cursor_updates = cursors,
                          .cursor_requests = cursor_requests.tx,
                          .clipboard_updates = clipboard,
                          .clipboard_commands = clipboard_commands.tx,
                          .still_latch = nullptr};
  }

  // A connection's context on this desktop: H.264 from x264enc at `pixel_rate`, input and clipboard
  // allowed, its ICE port from `ports` (first and last). A starved machine can take longer than a
  // viewer would to bring a connection up, so the viewer-feedback watchdog (tested on its own) waits
  // longer here than the product's 15 s.
  ConnectionContext connection_context(runtime::CancellationToken cancel,
                                       runtime::Sender<SessionCommand> session,
                                       std::shared_ptr<BitrateArbiter> arbiter,
                                       std::pair<std::uint16_t, std::uint16_t> ports,
                                       std::uint64_t pixel_rate) const {
    return ConnectionContext{.session_id = "e2e",
                             .ice_servers = {},
                             .nat_one_to_one = std::nullopt,
                             .udp_port_first = ports.first,
                             .udp_port_last = ports.second,
                             .feedback_timeout = kRigFeedbackTimeout,
                             .cancel = std::move(cancel),
                             .commands = std::move(session),
                             .capture = handles(),
                             .arbiter = std::move(arbiter),
                             .encoder_name = "x264enc",
                             .display_state = display.subscribe(),
                             .pixel_rate = pixel_rate,
                             .codec = kCodecH264,
                             .input_allowed = true,
                             .clipboard_allowed = true};
  }
};

// A connection that runs: the session's ends of it and its task.
struct StartedConnection {
  runtime::Sender<ClientSignal> signals;
  // Held as session start holds it: the connection's controller follows encoder changes through it.
  runtime::Sender<QualityReset> encoder_notices;
  std::future<void> task;
};

// Builds the connection on webrtcbin and starts its task; GStreamer must be initialised.
inline std::expected<StartedConnection, std::string> start_webrtcbin_connection(runtime::Runtime& runtime,
                                                                                ConnectionContext context) {
  const auto clock = std::make_shared<runtime::SystemClock>();
  const ConnectionEnvironment environment{
      .executor = runtime.executor(),
      .clock = clock,
      .peer_factory = webrtcbin_peer_factory(runtime.executor(), runtime.blocking(), clock)};
  auto building = spawn_for_result<std::expected<BuiltConnection, ConnectionError>>(
      runtime.executor(), create_peer_connection(std::move(context), environment),
      connection_failure("the construction task failed"));
  if (building.wait_for(kTaskLimit) != std::future_status::ready) {
    return std::unexpected(std::string("the connection was not built in time"));
  }
  auto built = building.get();
  if (!built) return std::unexpected(built.error().text());
  runtime::Sender<ClientSignal> signals = built->connection.client_signal_tx;
  return StartedConnection{.signals = std::move(signals),
                           .encoder_notices = std::move(built->encoder_notices),
                           .task = capture_test::start_on_strand(
                               runtime.executor(), run_connection(std::move(built->connection)))};
}

}  // namespace velkor::server::connection_test
