#pragma once
// Viewers on links of their own, shaped as real networks are: each viewer is a child process in a
// network namespace joined to ours by a veth pair, and what the host sends it is limited in rate or
// dropped at random on the host-side end. The rig plays the session side (signaling relay, capture
// handles and a live encoder that follows the Bitrate commands reaching desktop capture), for the
// shaped-link tests and the settling benchmark alike. Must run in the namespace of
// testing/netns/in-netns.sh; every call blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connection/client_signaling.h"
#include "connection/connection_test_support.h"
#include "connection/live_encoder_feed.h"
#include "connection/served_desktop_rig.h"
#include "runtime/runtime.h"
#include "server/connection/peer_connection.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/netns_viewer.h"

namespace velkor::server::connection_test {

inline constexpr std::uint16_t kShapedPortFirst = 47200;
inline constexpr std::uint16_t kShapedPortLast = 47219;
// Noise, which the encoder cannot squeeze: what it sends follows the bitrate it is given.
inline constexpr const char* kShapedNoiseFeed =
    "videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=360,framerate=30/1 ! "
    "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=2000 ! "
    "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
    "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=units sync=false";
// What the connections are told capture runs at (1280x720 at 30 fps): its encoder ceiling lets a
// connection start above the slow links' rates.
inline constexpr std::uint64_t kShapedPixelRate = 1280ULL * 720 * 30;
// A viewer counts as streaming once it decoded this many frames.
inline constexpr std::size_t kShapedStreamingFrames = 10;

// One viewer on a link of its own and the connection serving it.
struct ShapedSeat {
  std::unique_ptr<testing::NetnsViewer> viewer;
  runtime::CancellationToken cancel;
  Channel<SessionCommand> commands{kSessionCommandCapacity};
  std::optional<StartedConnection> connection;
  bool closed = false;
};

// A target desktop capture was told, and when the session side took it.
struct CaptureTarget {
  std::chrono::steady_clock::time_point at;
  std::uint32_t kbps = 0;
};

using ShapedResult = std::expected<void, std::string>;
// relay_until's failure when its condition did not hold in time (other failures are relay errors).
inline constexpr std::string_view kShapedTimedOut = "timed out";

class ShapedLinkRig {
 public:
  ShapedLinkRig() { capture_test::ensure_gstreamer(); }
  ShapedLinkRig(const ShapedLinkRig&) = delete;
  ShapedLinkRig& operator=(const ShapedLinkRig&) = delete;
  ~ShapedLinkRig() { (void)stop(); }

  // Cancels every connection and waits for their tasks; false when one did not end in 30 s.
  bool stop() {
    for (auto& seat : seats_) seat->cancel.cancel();
    bool ended = true;
    for (auto& seat : seats_) {
      if (seat->connection && seat->connection->task.valid()) {
        ended =
            seat->connection->task.wait_for(std::chrono::seconds(30)) == std::future_status::ready && ended;
        seat->connection.reset();
      }
    }
    feed_.reset();
    seats_.clear();
    return ended;
  }

  // A viewer on link `link`, not yet connected; the link exists before any connection lists the
  // host's addresses.
  std::expected<ShapedSeat*, std::string> seat_on_link(int link, testing::WebrtcViewerOptions options = {}) {
    auto viewer = testing::NetnsViewer::start(link, std::move(options));
    if (!viewer) return std::unexpected("no viewer on link " + std::to_string(link) + ": " + viewer.error());
    auto seat = std::make_unique<ShapedSeat>();
    seat->viewer = std::move(*viewer);
    seats_.push_back(std::move(seat));
    return seats_.back().get();
  }

  // Builds and starts the seat's connection as session start does, relays the viewer's offer and
  // waits until the viewer decodes.
  ShapedResult connect(ShapedSeat& seat) {
    if (!feed_) feed_ = std::make_unique<LiveEncoderFeed>(desktop_.video, kShapedNoiseFeed);
    // The viewer's offer first: a slow viewer then costs the connection none of its time.
    auto offer = seat.viewer->offer();
    if (!offer) return std::unexpected("no offer: " + offer.error());
    auto started = start_webrtcbin_connection(
        runtime_, desktop_.connection_context(seat.cancel, seat.commands.tx, arbiter_,
                                              {kShapedPortFirst, kShapedPortLast}, kShapedPixelRate));
    if (!started) return std::unexpected(started.error());
    seat.connection.emplace(std::move(*started));

    const auto json = write_session_description({webrtc::SdpType::Offer, *offer});
    if (!seat.connection->signals.try_send(ClientSignal{client_signal::Offer{json}})) {
      return std::unexpected(std::string("the offer was not taken"));
    }
    auto streaming = relay_until([&] { return status(seat).decoded_video_frames >= kShapedStreamingFrames; });
    if (!streaming) {
      return std::unexpected(streaming.error() + "; viewer ICE " + status(seat).ice_connection_state + "\n" +
                             seat.viewer->log());
    }
    return {};
  }

  // The viewer's status; an empty one when it does not answer.
  testing::NetnsViewerStatus status(ShapedSeat& seat) {
    return seat.viewer->status().value_or(testing::NetnsViewerStatus{});
  }

  // One round of the session side: each connection's commands to its viewer and the viewer's
  // candidates back, capture's commands applied to the encoder, the cursor task's requests answered.
  ShapedResult relay() {
    for (auto& seat : seats_) {
      if (auto relayed = relay_seat(*seat); !relayed) return relayed;
    }
    while (auto command = desktop_.commands.rx.try_recv()) {
      if (const auto* bitrate = std::get_if<desktop_capture_msg::Bitrate>(&*command)) {
        targets_.push_back({std::chrono::steady_clock::now(), bitrate->target_kbps});
        if (feed_) feed_->set_bitrate_kbps(bitrate->target_kbps);
      }
    }
    while (auto request = desktop_.cursor_requests.rx.try_recv()) (void)request->send(CursorData{});
    return {};
  }

  // Relays until `condition` holds; fails on a relay error or when `timeout` passes.
  ShapedResult relay_until(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = testing::kEventuallyTimeout) {
    ShapedResult relayed;
    const bool held = testing::eventually(
        [&] {
          relayed = relay();
          return !relayed || condition();
        },
        timeout, std::chrono::milliseconds{20});
    if (!relayed) return relayed;
    if (!held) return std::unexpected(std::string(kShapedTimedOut));
    return {};
  }

  // The target capture was last told (kbit/s); 0 before any.
  std::uint32_t capture_target() const { return targets_.empty() ? 0 : targets_.back().kbps; }
  // Every target capture was told, in order.
  const std::vector<CaptureTarget>& capture_targets() const { return targets_; }

 private:
  ShapedResult relay_seat(ShapedSeat& seat) {
    while (auto command = seat.commands.rx.try_recv()) {
      if (auto* answer = std::get_if<session_command::Answer>(&*command)) {
        auto parsed = parse_session_description(answer->sdp);
        if (!parsed) return std::unexpected("bad answer: " + parsed.error());
        if (auto accepted = seat.viewer->accept_answer(parsed->sdp); !accepted) {
          return std::unexpected("answer refused: " + accepted.error());
        }
      } else if (auto* ice = std::get_if<session_command::LocalIce>(&*command); ice && ice->candidate) {
        auto candidate = parse_ice_candidate(*ice->candidate);
        if (!candidate) return std::unexpected("bad candidate: " + candidate.error());
        auto added =
            seat.viewer->add_remote_candidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
        if (!added) return std::unexpected("candidate refused: " + added.error());
      } else if (std::holds_alternative<session_command::ConnectionClosed>(*command)) {
        seat.closed = true;
      }
    }
    if (seat.closed || !seat.connection) return {};
    auto candidates = seat.viewer->take_local_candidates();
    if (!candidates) return std::unexpected("no candidates from the viewer: " + candidates.error());
    for (auto& candidate : *candidates) {
      const webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                          .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
      (void)seat.connection->signals.try_send(
          ClientSignal{client_signal::RemoteIce{write_ice_candidate(init)}});
    }
    return {};
  }

  runtime::Runtime runtime_{3, 2};
  ServedDesktop desktop_;
  // One desktop, one encoder: every connection's bitrate reaches capture through this arbiter.
  std::shared_ptr<BitrateArbiter> arbiter_ =
      BitrateArbiter::create(desktop_.commands.tx, runtime_.executor());

  std::unique_ptr<LiveEncoderFeed> feed_;
  std::vector<std::unique_ptr<ShapedSeat>> seats_;
  std::vector<CaptureTarget> targets_;
};

}  // namespace velkor::server::connection_test
