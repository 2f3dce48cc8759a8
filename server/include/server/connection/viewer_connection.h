#pragma once
// One admitted viewer's connection as the session side hands it to its connection task, and that
// task: it starts the tasks that move media and data-channel traffic for the viewer, waits until the
// connection must end, then takes everything down in a fixed order, each wait bounded, and tells the
// session controller that the connection has closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"
#include "server/audio_capture/audio_capture.h"
#include "server/clipboard_command.h"
#include "server/cursor_capture.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/display_state/display_state.h"
#include "server/log_targets.h"
#include "server/session_shared/session_signals.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// How long a viewer may send no RTCP before its connection is ended.
inline constexpr std::chrono::seconds kViewerFeedbackTimeout{15};

// How every task of a connection ends: success, or an error whose text its joiner logs.
using ConnectionTaskResult = std::expected<void, ConnectionError>;
using ConnectionTask = runtime::JoinHandle<ConnectionTaskResult>;

// The data-channel tasks the connection task starts besides its track writers. Each ends when the
// cancellation token it is given fires.
struct ConnectionChildren {
  using Cursor = std::function<boost::asio::awaitable<ConnectionTaskResult>(
      runtime::WatchReceiver<bool> connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
      runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state, runtime::CancellationToken cancel,
      runtime::BroadcastSender<CursorData> cursor_updates, runtime::Sender<CursorRequest> cursor_requests)>;
  using Display = std::function<boost::asio::awaitable<ConnectionTaskResult>(
      runtime::WatchReceiver<bool> connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
      runtime::WatchReceiver<std::optional<DisplayState>> display_state, runtime::CancellationToken cancel)>;
  // `input_allowed` is the input capability that the viewer's clipboard changes carry.
  using Clipboard = std::function<boost::asio::awaitable<ConnectionTaskResult>(
      runtime::WatchReceiver<bool> connected, runtime::CancellationToken cancel,
      runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates,
      std::shared_ptr<webrtc::PeerConnection> peer_connection,
      runtime::Sender<ClipboardCommand> clipboard_commands,
      runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state, bool input_allowed)>;

  Cursor cursor;
  Display display;
  Clipboard clipboard;
};

// Everything one viewer's connection task consumes; moved into it, held by nothing else.
struct ViewerConnection {
  std::string session_id;
  // The video and the audio RTCP reader, in this order.
  std::vector<ConnectionTask> rtcp_tasks;
  // Kept until the task ends, so the client-signaling task never sees its channel closed early.
  runtime::Sender<ClientSignal> client_signal_tx;
  runtime::Sender<SessionCommand> session_commands;
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  // The connection scope: every child gets this same token.
  runtime::CancellationToken cancel;
  runtime::BroadcastSender<EncodedFrame> video_frames;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count;
  runtime::BroadcastSender<AudioFrame> audio_frames;
  runtime::BroadcastSender<CursorData> cursor_updates;
  runtime::Sender<CursorRequest> cursor_requests;
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates;
  runtime::Sender<ClipboardCommand> clipboard_commands;
  runtime::WatchReceiver<std::optional<DisplayState>> display_state;
  std::shared_ptr<webrtc::LocalTrack> video_track;
  std::shared_ptr<webrtc::RtpSender> video_sender;
  std::uint32_t video_ssrc = 0;
  std::shared_ptr<webrtc::LocalTrack> audio_track;
  std::shared_ptr<webrtc::RtpSender> audio_sender;
  std::uint32_t audio_ssrc = 0;
  runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state;
  runtime::WatchReceiver<bool> connected;
  // The client-signaling task; its end, whatever the outcome, ends the connection.
  ConnectionTask signaling_task;
  bool clipboard_allowed = false;
  bool input_allowed = false;
  ConnectionChildren children;
  // Times the bounded waits of the teardown.
  std::shared_ptr<runtime::Clock> clock;
};

// The bounds of the teardown.
inline constexpr auto kPeerCloseBound = std::chrono::seconds(2);
inline constexpr auto kChildJoinBound = std::chrono::seconds(2);
inline constexpr auto kConnectionClosedSendBound = std::chrono::seconds(1);

// Runs until `cancel` fires or the client-signaling task ends, then closes the peer connection, joins
// every task of the connection one by one (aborting one that outlives its bound) and sends
// ConnectionClosed.
boost::asio::awaitable<void> run_connection(ViewerConnection connection);

}  // namespace velkor::server
