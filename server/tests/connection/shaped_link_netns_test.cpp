// Viewers on links of their own, shaped as real networks are (connection/shaped_link_rig.h): the
// test plays the session side through the rig.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log.h"
#include "connection/shaped_link_rig.h"
#include "testing/netns.h"
#include "testing/netns_viewer.h"
#include "testing/scoped_env.h"

namespace velkor::server {
namespace {

// Rates of the links (kbit/s).
constexpr std::uint32_t kShapedFastKbps = 20000;
constexpr std::uint32_t kShapedStartKbps = 8000;
constexpr std::uint32_t kShapedSlowKbps = 2000;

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
  using ShapedSeat = connection_test::ShapedSeat;

  void SetUp() override {
    ASSERT_EQ(testing::netns_addresses().size(), 2U)
        << "run this binary through ctest or testing/netns/in-netns.sh";
  }

  void TearDown() override { EXPECT_TRUE(rig_.stop()) << "a connection did not end"; }

  ShapedSeat& seat_on_link(int link, testing::WebrtcViewerOptions options = {}) {
    auto seat = rig_.seat_on_link(link, std::move(options));
    // A test cannot go on without its viewer; GoogleTest reports the exception as its failure.
    if (!seat) throw std::runtime_error(seat.error());
    return **seat;
  }

  void connect(ShapedSeat& seat) {
    auto connected = rig_.connect(seat);
    ASSERT_TRUE(connected.has_value()) << connected.error();
  }

  testing::NetnsViewerStatus status(ShapedSeat& seat) { return rig_.status(seat); }

  bool relay_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = testing::kEventuallyTimeout) {
    auto held = rig_.relay_until(condition, timeout);
    if (!held) ADD_FAILURE() << held.error();
    return held.has_value();
  }

  std::uint32_t capture_target() const { return rig_.capture_target(); }

  connection_test::ShapedLinkRig rig_;
};

// The processors this test may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// What the retransmission test needs: a repair is judged against the viewer's jitter buffer in real
// time, and with the sanitizers the encoder, the host and the viewer do not keep up on two cores even
// with nothing beside them (there the viewer got 19 repairs of 2545 asked for).
constexpr int kRetransmissionCpus = 4;

TEST_F(ShapedLinkNetns, retransmission_repairs_random_loss_on_the_link) {
  if (usable_cpus() < kRetransmissionCpus) {
    GTEST_SKIP() << "needs " << kRetransmissionCpus << " processors to repair in time, has " << usable_cpus();
  }
  // A browser's jitter buffer grows with the delay it sees. On a starved machine a repair's round
  // trip can outlast webrtcbin's fixed 200 ms, and the packet would be given up on even though it
  // was repaired.
  auto& seat = seat_on_link(1, testing::WebrtcViewerOptions{.latency_ms = 1000});
  ASSERT_NO_FATAL_FAILURE(connect(seat));
  ASSERT_TRUE(testing::drop_randomly(seat.viewer->link().host_interface, 0.02));
  const auto before = status(seat);

  // The viewer asks for what is lost and the host's retransmission sender repairs it.
  constexpr std::uint64_t kRepairs = 150;
  testing::NetnsViewerStatus after;
  ASSERT_TRUE(relay_until([&] {
    after = status(seat);
    return after.rtp.rtx_repaired >= before.rtp.rtx_repaired + kRepairs;
  })) << "repaired "
      << after.rtp.rtx_repaired - before.rtp.rtx_repaired << " of "
      << after.rtp.rtx_requests - before.rtp.rtx_requests << " asked for";
  EXPECT_GT(after.decoded_video_frames, before.decoded_video_frames);
  // Without lasting gaps: under half of what the link drops is given up on (without retransmission
  // all of it is, one packet in fifty).
  const auto pushed = after.rtp.pushed - before.rtp.pushed;
  const auto lost = after.rtp.lost - before.rtp.lost;
  EXPECT_LT(lost * 100, pushed) << lost << " of " << pushed << " packets lost";
}

// How long the target may take to come under a cut link's rate: a bound, not a speed (the settling
// benchmark times it). With the sanitizers on a quiet machine the test encoder overshoots its target
// for longer, and the target has been seen to take over 26 s.
constexpr std::chrono::seconds kShapedSettleBound{90};

TEST_F(ShapedLinkNetns, a_rate_cut_on_the_link_brings_the_target_below_the_new_rate) {
  auto& seat = seat_on_link(1);
  ASSERT_TRUE(testing::limit_rate(seat.viewer->link().host_interface, kShapedStartKbps));
  ASSERT_NO_FATAL_FAILURE(connect(seat));
  // A starved machine loses packets of its own at the start, which the estimator counts against the
  // link: the target is waited for above the coming rate rather than read once.
  ASSERT_TRUE(relay_until([&] { return capture_target() > kShapedSlowKbps; }, kShapedSettleBound))
      << "the target is below the coming rate before the cut: " << capture_target() << " kbit/s";

  ASSERT_TRUE(testing::limit_rate(seat.viewer->link().host_interface, kShapedSlowKbps));
  EXPECT_TRUE(relay_until([&] { return capture_target() < kShapedSlowKbps; }, kShapedSettleBound))
      << "capture still told " << capture_target() << " kbit/s";
}

TEST_F(ShapedLinkNetns, two_viewers_on_links_of_different_rates_hold_capture_at_the_slower_one) {
  auto& fast = seat_on_link(1);
  auto& slow = seat_on_link(2);
  ASSERT_TRUE(testing::limit_rate(fast.viewer->link().host_interface, kShapedFastKbps));
  ASSERT_TRUE(testing::limit_rate(slow.viewer->link().host_interface, kShapedSlowKbps));

  ASSERT_NO_FATAL_FAILURE(connect(fast));
  ASSERT_TRUE(relay_until([&] { return capture_target() > kShapedSlowKbps; }, kShapedSettleBound))
      << "one viewer on the fast link alone: " << capture_target() << " kbit/s";

  // The slow viewer pulls the one encoder down to what its link carries.
  ASSERT_NO_FATAL_FAILURE(connect(slow));
  ASSERT_TRUE(relay_until([&] { return capture_target() < kShapedSlowKbps; }, kShapedSettleBound))
      << "capture still told " << capture_target() << " kbit/s";

  // Once it leaves, the fast viewer's own target holds again.
  slow.cancel.cancel();
  ASSERT_TRUE(relay_until([&] { return slow.closed; }));
  EXPECT_TRUE(relay_until([&] { return capture_target() > kShapedSlowKbps; }))
      << "capture still told " << capture_target() << " kbit/s";
  EXPECT_GT(status(fast).decoded_video_frames, connection_test::kShapedStreamingFrames);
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
  ASSERT_TRUE(
      relay_until([&] { return latest()->reports > first.reports && latest()->matched > first.matched; }));
}

}  // namespace
}  // namespace velkor::server
