#pragma once
// Building one admitted viewer's peer connection: session start hands in what the session and the
// served desktop give it, and gets back the connection record that run_connection consumes and the
// sender of the connection's encoder-change notices.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/congestion/quality_controller.h"
#include "server/connection/capture_handles.h"
#include "server/connection/ice_nat_mapping.h"
#include "server/connection/viewer_connection.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/display_state.h"
#include "server/session_shared/session_signals.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

struct ConnectionContext {
  std::string session_id;
  std::vector<session::v1::IceServer> ice_servers;
  std::optional<IceNatMapping> nat_one_to_one;
  std::uint16_t udp_port_first = 0;
  std::uint16_t udp_port_last = 0;
  std::chrono::nanoseconds feedback_timeout = kViewerFeedbackTimeout;
  // The connection scope; cancelling it ends every task of the connection.
  runtime::CancellationToken cancel;
  runtime::Sender<SessionCommand> commands;
  CaptureHandles capture;
  // The served desktop's arbiter, through which every connection's bitrate reaches desktop capture.
  std::shared_ptr<BitrateArbiter> arbiter;
  // The element name of the encoder desktop capture runs.
  std::string encoder_name;
  runtime::WatchReceiver<std::optional<DisplayState>> display_state;
  // Capture width x height x frame rate.
  std::uint64_t pixel_rate = 0;
  // Below AV1 (unspecified included) counts as H.264, above it as VP9.
  Codec codec = kCodecH264;
  bool h264_main_profile = false;
  bool input_allowed = false;
  bool clipboard_allowed = false;
};

// Builds the stack's peer connection for a setup and its event handler.
using PeerFactory = std::function<std::expected<std::shared_ptr<webrtc::PeerConnection>, ConnectionError>(
    const webrtc::PeerConnectionSetup& setup, std::shared_ptr<webrtc::PeerConnectionEvents> events)>;

// Where a connection runs and what it is built on.
struct ConnectionEnvironment {
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::Clock> clock;
  PeerFactory peer_factory;
};

// The webrtcbin peer factory; `blocking` must outlive every peer it builds, and each peer bounds its
// close on `clock`. GStreamer must be initialised.
PeerFactory webrtcbin_peer_factory(boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
                                   std::shared_ptr<runtime::Clock> clock);

// Makes the process's DTLS certificate, which would otherwise be made on the first viewer's path (a
// third of a second of CPU, seconds under load). Blocking and idempotent.
void prepare_dtls_certificate();

struct BuiltConnection {
  ViewerConnection connection;
  runtime::Sender<QualityReset> encoder_notices;
};

// Builds the connection: ICE port and addresses, the peer connection with its event handler, the
// video and audio tracks, the quality controller at its first bitrate, the RTCP readers and the
// client-signaling task. Fails with the error of the port choice, the stack or a track.
boost::asio::awaitable<std::expected<BuiltConnection, ConnectionError>> create_peer_connection(
    ConnectionContext context, ConnectionEnvironment environment);

// The data-channel tasks of a connection: the cursor, display and clipboard channels.
ConnectionChildren connection_channel_tasks();

}  // namespace velkor::server
