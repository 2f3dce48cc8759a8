// Viewers on links of their own, shaped as real networks are: each viewer is a child process in a
// network namespace joined to the test's by a veth pair, and what the host sends it is limited in
// rate or dropped at random on the host-side end. The test plays the session side (signaling relay,
// capture handles and a live encoder that follows the Bitrate commands reaching desktop capture).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"
#include "connection/client_signaling.h"
#include "connection/connection_test_support.h"
#include "connection/live_encoder_feed.h"
#include "connection/served_desktop_rig.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "server/connection/peer_connection.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/netns_viewer.h"
#include "testing/scoped_env.h"

namespace velkor::server {
namespace {

constexpr std::uint16_t kShapedPortFirst = 47200;
constexpr std::uint16_t kShapedPortLast = 47219;
// Noise, which the encoder cannot squeeze: what it sends follows the bitrate it is given.
constexpr const char* kShapedNoiseFeed =
    "videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=360,framerate=30/1 ! "
    "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=60 bitrate=2000 ! "
    "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
    "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=units sync=false";
// What the connections are told capture runs at (1280x720 at 30 fps): its encoder ceiling lets a
// connection start above the slow links' rates.
constexpr std::uint64_t kShapedPixelRate = 1280ULL * 720 * 30;
// Rates of the links (kbit/s).
constexpr std::uint32_t kShapedFastKbps = 20000;
constexpr std::uint32_t kShapedStartKbps = 8000;
constexpr std::uint32_t kShapedSlowKbps = 2000;
// A viewer counts as streaming once it decoded this many frames.
constexpr std::size_t kShapedStreamingFrames = 10;

// One viewer on a link of its own and the connection serving it.
struct ShapedSeat {
  std::unique_ptr<testing::NetnsViewer> viewer;
  runtime::CancellationToken cancel;
  connection_test::Channel<SessionCommand> commands{kSessionCommandCapacity};
  std::optional<connection_test::StartedConnection> connection;
  bool closed = false;
};

// The counters of the estimator's diagnostic line: "fb=<empty>/<reports> ... matched=<packets>".
struct ShapedBweCounts {
  std::uint64_t reports = 0;
  std::uint64_t matched = 0;
};

std::optional<ShapedBweCounts> shaped_bwe_counts(const std::string& line) {
  static const std::regex counts(R"(fb=\d+/(\d+) .*matched=(\d+))");
  std::smatch match;
  if (!std::regex_search(line, match, counts)) return std::nullopt;
  return ShapedBweCounts{.reports = std::stoull(match[1]), .matched = std::stoull(match[2])};
}

class ShapedLinkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::netns_addresses().size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
    capture_test::ensure_gstreamer();
  }

  void TearDown() override {
    for (auto& seat : seats_) seat->cancel.cancel();
    for (auto& seat : seats_) {
      if (seat->connection) {
        EXPECT_EQ(seat->connection->task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
    }
    feed_.reset();
    seats_.clear();
  }

  // A viewer on link `link`, not yet connected; the link exists before any connection lists the
  // host's addresses.
  ShapedSeat& seat_on_link(int link) {
    auto viewer = testing::NetnsViewer::start(link, testing::WebrtcViewerOptions{});
    // A test cannot go on without its viewer; GoogleTest reports the exception as its failure.
    if (!viewer) throw std::runtime_error("no viewer on link " + std::to_string(link) + ": " + viewer.error());
    auto seat = std::make_unique<ShapedSeat>();
    seat->viewer = std::move(*viewer);
    seats_.push_back(std::move(seat));
    return *seats_.back();
  }

  // Builds and starts the seat's connection as session start does, relays the viewer's offer and
  // waits until the viewer decodes.
  void connect(ShapedSeat& seat) {
    if (!feed_) feed_ = std::make_unique<connection_test::LiveEncoderFeed>(desktop_.video, kShapedNoiseFeed);
    auto started = connection_test::start_webrtcbin_connection(
        runtime_, desktop_.connection_context(seat.cancel, seat.commands.tx, arbiter_,
                                              {kShapedPortFirst, kShapedPortLast}, kShapedPixelRate));
    ASSERT_TRUE(started.has_value()) << started.error();
    seat.connection.emplace(std::move(*started));

    auto offer = seat.viewer->offer();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    const auto json = write_session_description({webrtc::SdpType::Offer, *offer});
    ASSERT_TRUE(seat.connection->signals.try_send(ClientSignal{client_signal::Offer{json}}).has_value());
    ASSERT_TRUE(relay_until([&] { return status(seat).decoded_video_frames >= kShapedStreamingFrames; }))
        << "viewer ICE " << status(seat).ice_connection_state << "\n" << seat.viewer->log();
  }

  testing::NetnsViewerStatus status(ShapedSeat& seat) {
    auto status = seat.viewer->status();
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(testing::NetnsViewerStatus{});
  }

  // One round of the session side: each connection's commands to its viewer and the viewer's
  // candidates back, capture's commands applied to the encoder, the cursor task's requests answered.
  void relay() {
    for (auto& seat : seats_) {
      while (auto command = seat->commands.rx.try_recv()) {
        if (auto* answer = std::get_if<session_command::Answer>(&*command)) {
          auto parsed = parse_session_description(answer->sdp);
          ASSERT_TRUE(parsed.has_value()) << parsed.error();
          auto accepted = seat->viewer->accept_answer(parsed->sdp);
          ASSERT_TRUE(accepted.has_value()) << accepted.error();
        } else if (auto* ice = std::get_if<session_command::LocalIce>(&*command); ice && ice->candidate) {
          auto candidate = parse_ice_candidate(*ice->candidate);
          ASSERT_TRUE(candidate.has_value()) << candidate.error();
          auto added = seat->viewer->add_remote_candidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
          ASSERT_TRUE(added.has_value()) << added.error();
        } else if (std::holds_alternative<session_command::ConnectionClosed>(*command)) {
          seat->closed = true;
        }
      }
      if (seat->closed || !seat->connection) continue;
      auto candidates = seat->viewer->take_local_candidates();
      ASSERT_TRUE(candidates.has_value()) << candidates.error();
      for (auto& candidate : *candidates) {
        const webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                            .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
        (void)seat->connection->signals.try_send(ClientSignal{client_signal::RemoteIce{write_ice_candidate(init)}});
      }
    }
    while (auto command = desktop_.commands.rx.try_recv()) {
      if (const auto* bitrate = std::get_if<desktop_capture_msg::Bitrate>(&*command)) {
        targets_.push_back(bitrate->target_kbps);
        if (feed_) feed_->set_bitrate_kbps(bitrate->target_kbps);
      }
    }
    while (auto request = desktop_.cursor_requests.rx.try_recv()) (void)request->send(CursorData{});
  }

  bool relay_until(const std::function<bool()>& condition) {
    return testing::eventually(
        [&] {
          relay();
          return ::testing::Test::HasFatalFailure() || condition();
        },
        testing::kEventuallyTimeout, std::chrono::milliseconds{20}) &&
           !::testing::Test::HasFatalFailure();
  }

  // The target capture was last told (kbit/s); 0 before any.
  std::uint32_t capture_target() const { return targets_.empty() ? 0 : targets_.back(); }

  runtime::Runtime runtime_{3, 2};
  connection_test::ServedDesktop desktop_;
  // One desktop, one encoder: every connection's bitrate reaches capture through this arbiter.
  std::shared_ptr<BitrateArbiter> arbiter_ = BitrateArbiter::create(desktop_.commands.tx, runtime_.executor());

  std::unique_ptr<connection_test::LiveEncoderFeed> feed_;
  std::vector<std::unique_ptr<ShapedSeat>> seats_;
  std::vector<std::uint32_t> targets_;
};

TEST_F(ShapedLinkNetns, retransmission_repairs_random_loss_on_the_link) {
  auto& seat = seat_on_link(1);
  ASSERT_NO_FATAL_FAILURE(connect(seat));
  ASSERT_TRUE(testing::drop_randomly(seat.viewer->link().host_interface, 0.02));
  const auto before = status(seat);

  // The viewer asks for what is lost and the host's retransmission sender repairs it.
  constexpr std::uint64_t kRepairs = 150;
  testing::NetnsViewerStatus after;
  ASSERT_TRUE(relay_until([&] {
    after = status(seat);
    return after.rtp.rtx_repaired >= before.rtp.rtx_repaired + kRepairs;
  })) << "repaired " << after.rtp.rtx_repaired - before.rtp.rtx_repaired << " of "
      << after.rtp.rtx_requests - before.rtp.rtx_requests << " asked for";
  EXPECT_GT(after.decoded_video_frames, before.decoded_video_frames);
  // Without lasting gaps: under half of what the link drops is given up on (without retransmission
  // all of it is, one packet in fifty).
  const auto pushed = after.rtp.pushed - before.rtp.pushed;
  const auto lost = after.rtp.lost - before.rtp.lost;
  EXPECT_LT(lost * 100, pushed) << lost << " of " << pushed << " packets lost";
}

TEST_F(ShapedLinkNetns, a_rate_cut_on_the_link_brings_the_target_below_the_new_rate) {
  auto& seat = seat_on_link(1);
  ASSERT_TRUE(testing::limit_rate(seat.viewer->link().host_interface, kShapedStartKbps));
  ASSERT_NO_FATAL_FAILURE(connect(seat));
  ASSERT_GT(capture_target(), kShapedSlowKbps) << "the target is below the coming rate before the cut";

  ASSERT_TRUE(testing::limit_rate(seat.viewer->link().host_interface, kShapedSlowKbps));
  EXPECT_TRUE(relay_until([&] { return capture_target() < kShapedSlowKbps; }))
      << "capture still told " << capture_target() << " kbit/s";
}

TEST_F(ShapedLinkNetns, two_viewers_on_links_of_different_rates_hold_capture_at_the_slower_one) {
  auto& fast = seat_on_link(1);
  auto& slow = seat_on_link(2);
  ASSERT_TRUE(testing::limit_rate(fast.viewer->link().host_interface, kShapedFastKbps));
  ASSERT_TRUE(testing::limit_rate(slow.viewer->link().host_interface, kShapedSlowKbps));

  ASSERT_NO_FATAL_FAILURE(connect(fast));
  ASSERT_GT(capture_target(), kShapedSlowKbps) << "one viewer on the fast link alone";

  // The slow viewer pulls the one encoder down to what its link carries.
  ASSERT_NO_FATAL_FAILURE(connect(slow));
  ASSERT_TRUE(relay_until([&] { return capture_target() < kShapedSlowKbps; }))
      << "capture still told " << capture_target() << " kbit/s";

  // Once it leaves, the fast viewer's own target holds again.
  slow.cancel.cancel();
  ASSERT_TRUE(relay_until([&] { return slow.closed; }));
  EXPECT_TRUE(relay_until([&] { return capture_target() > kShapedSlowKbps; }))
      << "capture still told " << capture_target() << " kbit/s";
  EXPECT_GT(status(fast).decoded_video_frames, kShapedStreamingFrames);
}

// Logging set up again, once the variable is back to what it was, as the process had it.
struct ShapedLoggingRestore {
  ~ShapedLoggingRestore() { (void)common::init_logging({}); }
};

TEST_F(ShapedLinkNetns, the_estimator_debug_line_counts_the_viewer_transport_feedback) {
  ShapedLoggingRestore restore;
  testing::ScopedEnv debug(std::string(common::kBweDebugVariable), "1");
  ASSERT_TRUE(common::init_logging({}));
  common::LogCapture capture;
  auto& seat = seat_on_link(1);
  ASSERT_NO_FATAL_FAILURE(connect(seat));

  // Reports keep coming, and their packets are matched with what was sent.
  const auto latest = [&]() -> std::optional<ShapedBweCounts> {
    std::optional<ShapedBweCounts> found;
    for (const auto& line : capture.lines()) {
      if (line.target != common::kBweTarget) continue;
      if (auto counts = shaped_bwe_counts(line.text)) found = counts;
    }
    return found;
  };
  ASSERT_TRUE(relay_until([&] { return latest() && latest()->reports > 0 && latest()->matched > 0; }));
  const auto first = *latest();
  ASSERT_TRUE(relay_until([&] { return latest()->reports > first.reports && latest()->matched > first.matched; }));
}

}  // namespace
}  // namespace velkor::server
