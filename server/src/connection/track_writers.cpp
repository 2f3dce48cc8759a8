/*
 * Feeds a viewer's video and audio tracks from broadcasts of encoded frames. Both writers take the
 * same path: wait for ICE, look up the payload type, subscribe, then loop over shedding backlog,
 * waiting for a frame and writing it with an RTP timestamp. Subscribing comes last because the
 * payload type must be known before the first write. They differ in how they shed: video looks for
 * a keyframe to restart from, audio keeps just the newest frame. Failed writes and lags are logged
 * and the loop goes on.
 */
#include "connection/track_writers.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "runtime/select.h"
#include "server_log.h"

namespace velkor::server {

namespace {

// Waits until ICE has connected: true; false when cancelled or when the flag's writer is gone first.
boost::asio::awaitable<bool> wait_for_ice(runtime::WatchReceiver<bool>& connected,
                                          const runtime::CancellationToken& cancel) {
  // The flag is read before the wait, so a connection that is already up returns at once. It is
  // read again after each change because a change alone does not mean true.
  while (!connected.borrow_and_update()) {
    bool go_on = false;
    runtime::Select select;
    select.on(runtime::branch::cancelled(cancel), [&] { go_on = false; })
        .on(runtime::branch::changed(connected), [&](bool changed) { go_on = changed; });
    co_await select.run();
    if (!go_on) co_return false;
  }
  co_return true;
}

// A peer connection that has failed or closed takes no more media.
bool peer_gone(const runtime::WatchReceiver<webrtc::PeerConnectionState>& peer_state) {
  // Relies on the order of the enum: the failed and closed states come after Disconnected.
  // Disconnected itself still takes media, since ICE can recover from it.
  return peer_state.borrow() > webrtc::PeerConnectionState::Disconnected;
}

std::expected<void, ConnectionError> write_frame(webrtc::LocalTrack& track,
                                                 const std::shared_ptr<const std::vector<std::uint8_t>>& data,
                                                 std::uint64_t duration_ns, std::uint64_t pts_ns,
                                                 std::uint32_t clock_rate, std::uint32_t ssrc,
                                                 std::uint8_t payload_type) {
  webrtc::MediaSample sample;
  sample.data = data;
  sample.duration = std::chrono::nanoseconds(duration_ns);
  // The track gets both forms of the time: RTP ticks for the packets and the unscaled nanoseconds
  // beside them.
  sample.packet_timestamp = rtp_timestamp(pts_ns, clock_rate);
  sample.pts_ns = pts_ns;
  return track.write_sample(sample, ssrc, payload_type);
}

// What a writer's wait for its next frame gave.
template <class Frame>
struct NextFrame {
  // Empty after an end or a lag, so callers must test `lagged` and `end` before they read it.
  std::optional<Frame> frame;
  bool end = false;  // cancelled or the broadcast closed
  std::optional<std::uint64_t> lagged;
};

template <class Frame>
boost::asio::awaitable<NextFrame<Frame>> next_frame(runtime::BroadcastReceiver<Frame>& rx,
                                                    const runtime::CancellationToken& cancel) {
  NextFrame<Frame> next;
  runtime::Select select;
  select.on(runtime::branch::cancelled(cancel), [&] { next.end = true; })
      .on(runtime::branch::recv(rx), [&](std::expected<Frame, runtime::BroadcastRecvError> got) {
        if (got) {
          next.frame = std::move(*got);
        } else if (const auto* lag = std::get_if<runtime::Lagged>(&got.error())) {
          // A lag is not an end: frames were lost, but the receiver can go on, so the writers log
          // the count and wait again.
          next.lagged = lag->count;
        } else {
          next.end = true;
        }
      });
  co_await select.run();
  co_return next;
}

// What a drain took off the queue. `keyframe` stays empty when none was found, and `dropped` does
// not count the keyframe.
struct VideoDrain {
  std::optional<EncodedFrame> keyframe;
  std::uint64_t dropped = 0;
};

// Drops queued frames up to the first keyframe, which is kept; stops early on an empty queue or a lag.
VideoDrain drain_to_keyframe(runtime::BroadcastReceiver<EncodedFrame>& rx) {
  VideoDrain drain;
  while (rx.queued() > 0) {
    auto taken = rx.try_recv();
    if (!taken) break;
    // With delta, delta, key, delta queued, two frames are dropped, the keyframe is returned and
    // the last delta stays queued to follow it.
    if (taken->keyframe) {
      drain.keyframe = std::move(*taken);
      break;
    }
    ++drain.dropped;
  }
  return drain;
}

// Drops queued frames until at most one is left.
std::uint64_t drain_to_last(runtime::BroadcastReceiver<AudioFrame>& rx) {
  std::uint64_t dropped = 0;
  // With 5 frames queued, four are taken and one stays for the writer's next wait. Audio has no
  // keyframe to look for, so the newest frame will do.
  while (rx.queued() >= 2) {
    if (!rx.try_recv()) break;
    ++dropped;
  }
  return dropped;
}

}  // namespace

std::uint32_t rtp_timestamp(std::uint64_t pts_ns, std::uint32_t clock_rate) {
  // pts x clock / 1e9 without a 128-bit product: whole seconds and the rest apart, each product fits
  // 64 bits, and the floor of the sum is exact because the whole seconds scale to whole ticks.
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // For 1.5 s at 90 kHz: 1 x 90000 + 500000000 x 90000 / 1e9 = 90000 + 45000 = 135000 ticks.
  const std::uint64_t ticks =
      (pts_ns / kNanosPerSecond) * clock_rate + (pts_ns % kNanosPerSecond) * clock_rate / kNanosPerSecond;
  // Keeps the low 32 bits, as RTP timestamps wrap: at 90 kHz that happens about every 13 hours and
  // 15 minutes.
  return static_cast<std::uint32_t>(ticks);
}

boost::asio::awaitable<std::expected<std::uint8_t, ConnectionError>> negotiated_payload_type(
    webrtc::RtpSender& sender) {
  auto codecs = co_await sender.send_codecs();
  if (!codecs) co_return std::unexpected(std::move(codecs.error()));
  if (codecs->empty()) co_return connection_failure(std::string("sender has no negotiated codec"));
  co_return codecs->front().payload_type;
}

VideoViewerGuard::VideoViewerGuard(std::shared_ptr<runtime::WatchSender<std::uint64_t>> count)
    : count_(std::move(count)) {
  count_->send_if_modified([](std::uint64_t& viewers) {
    ++viewers;
    return true;
  });
}

VideoViewerGuard::~VideoViewerGuard() {
  count_->send_if_modified([](std::uint64_t& viewers) {
    // The count is unsigned, so taking one from 0 would wrap to a huge number of viewers.
    if (viewers > 0) --viewers;
    return true;
  });
}

boost::asio::awaitable<ConnectionTaskResult> write_video_track(
    std::shared_ptr<webrtc::LocalTrack> track, std::shared_ptr<webrtc::RtpSender> sender, std::uint32_t ssrc,
    runtime::WatchReceiver<bool> connected, runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state,
    runtime::CancellationToken cancel, runtime::BroadcastSender<EncodedFrame> frames,
    std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count) {
  if (!co_await wait_for_ice(connected, cancel)) co_return ConnectionTaskResult{};
  auto payload_type = co_await negotiated_payload_type(*sender);
  if (!payload_type) co_return std::unexpected(std::move(payload_type.error()));
  auto rx = frames.subscribe();
  // Made only after ICE and the payload type are settled, so a viewer who never gets that far is
  // not counted. It lives in the coroutine's frame, so every way out of the loop takes the viewer
  // off the count again.
  const VideoViewerGuard viewer(std::move(viewer_count));
  for (;;) {
    std::optional<EncodedFrame> frame;
    if (const auto queued = rx.queued(); queued > kMaxQueuedFrames) {
      connection_log()->warn("video buffer overrun: {} frames queued", queued);
      auto drain = drain_to_keyframe(rx);
      connection_log()->info("dropped {} video frames due to buffer overrun (keyframe rescued: {})",
                             drain.dropped, drain.keyframe.has_value());
      // Still empty when the drain found no keyframe; the writer then waits for the next frame as
      // usual.
      frame = std::move(drain.keyframe);
    }
    // A rescued keyframe skips the wait and is written at once, ahead of the frames still queued
    // behind it.
    if (!frame) {
      auto next = co_await next_frame(rx, cancel);
      if (next.lagged) {
        connection_log()->error("desktop broadcast lagged: {}", *next.lagged);
        continue;
      }
      if (next.end) break;
      frame = std::move(next.frame);
    }
    // Checked after the wait, because the peer connection may have failed while the writer was
    // suspended.
    if (peer_gone(peer_state)) break;
    auto written = write_frame(*track, frame->data, frame->duration, frame->pts, kVideoRtpClockRate, ssrc,
                               *payload_type);
    // One failed write does not end the stream; a lasting failure ends it through the peer state
    // or the cancellation.
    if (!written) connection_log()->error("Error while sending video track {}", written.error().text());
  }
  connection_log()->info("exiting video stream");
  co_return ConnectionTaskResult{};
}

boost::asio::awaitable<ConnectionTaskResult> write_audio_track(
    std::shared_ptr<webrtc::LocalTrack> track, std::shared_ptr<webrtc::RtpSender> sender, std::uint32_t ssrc,
    runtime::WatchReceiver<bool> connected, runtime::WatchReceiver<webrtc::PeerConnectionState> peer_state,
    runtime::CancellationToken cancel, runtime::BroadcastSender<AudioFrame> frames) {
  if (!co_await wait_for_ice(connected, cancel)) co_return ConnectionTaskResult{};
  auto payload_type = co_await negotiated_payload_type(*sender);
  if (!payload_type) co_return std::unexpected(std::move(payload_type.error()));
  auto rx = frames.subscribe();
  for (;;) {
    if (const auto queued = rx.queued(); queued > kMaxQueuedFrames) {
      connection_log()->error("audio buffer overrun: {} frames queued", queued);
      if (const auto dropped = drain_to_last(rx); dropped > 0) {
        connection_log()->info("dropped {} audio frames to recover from lag", dropped);
      }
    }
    auto next = co_await next_frame(rx, cancel);
    if (next.lagged) {
      connection_log()->error("audio broadcast lagged: {}", *next.lagged);
      continue;
    }
    // `end` is tested before the frame is touched. With lags handled above, passing this line
    // means that `next.frame` is set.
    if (next.end || peer_gone(peer_state)) break;
    auto written = write_frame(*track, next.frame->data, next.frame->duration, next.frame->pts,
                               kAudioRtpClockRate, ssrc, *payload_type);
    if (!written) connection_log()->error("error while sending audio track {}", written.error().text());
  }
  connection_log()->info("exiting audio stream");
  co_return ConnectionTaskResult{};
}

}  // namespace velkor::server
