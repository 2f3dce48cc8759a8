#pragma once
// The two writers of a viewer connection: encoded desktop video and Opus audio from the capture
// broadcasts onto the connection's local tracks, once ICE has connected, shedding backlog when the
// viewer falls behind.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/watch.h"
#include "server/audio_capture/audio_capture.h"
#include "server/connection/viewer_connection.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

inline constexpr std::uint32_t kVideoRtpClockRate = 90'000;
inline constexpr std::uint32_t kAudioRtpClockRate = 48'000;
// More frames than this waiting for a writer means the viewer has fallen behind: shed the backlog.
inline constexpr std::uint64_t kMaxQueuedFrames = 4;

// The RTP timestamp of a presentation time: pts x clock / 1e9, truncated, modulo 2^32.
std::uint32_t rtp_timestamp(std::uint64_t pts_ns, std::uint32_t clock_rate);

// The payload type of the first codec negotiated for `sender`; "sender has no negotiated codec"
// before negotiation.
boost::asio::awaitable<std::expected<std::uint8_t, ConnectionError>> negotiated_payload_type(
    webrtc::RtpSender& sender);

// A video writer's place in the number of viewers receiving video: +1 while it lives, -1 (never
// below 0) when it goes, each change waking the count's watchers.
class VideoViewerGuard {
 public:
  explicit VideoViewerGuard(std::shared_ptr<runtime::WatchSender<std::uint64_t>> count);
  ~VideoViewerGuard();
  VideoViewerGuard(const VideoViewerGuard&) = delete;
  VideoViewerGuard& operator=(const VideoViewerGuard&) = delete;

 private:
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> count_;
};

// Ends with success when cancelled, when the broadcast closes or when the peer connection has failed
// or closed; with an error only when no payload type is negotiated.
boost::asio::awaitable<ConnectionTaskResult> write_video_track(
    std::shared_ptr<webrtc::LocalTrack> track, std::shared_ptr<webrtc::RtpSender> sender, std::uint32_t ssrc,
    runtime::WatchReceiver<bool> connected, runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state,
    runtime::CancellationToken cancel, runtime::BroadcastSender<EncodedFrame> frames,
    std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count);

boost::asio::awaitable<ConnectionTaskResult> write_audio_track(
    std::shared_ptr<webrtc::LocalTrack> track, std::shared_ptr<webrtc::RtpSender> sender, std::uint32_t ssrc,
    runtime::WatchReceiver<bool> connected, runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state,
    runtime::CancellationToken cancel, runtime::BroadcastSender<AudioFrame> frames);

}  // namespace velkor::server
