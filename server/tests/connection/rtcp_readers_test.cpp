#include "connection/rtcp_readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.h"
#include "congestion/bwe_test_support.h"
#include "congestion/controller_test_support.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using namespace std::chrono_literals;
using capture_test::lines_starting_with;
using controller_test::Rate;
namespace rtcp = webrtc::rtcp;

constexpr std::uint64_t kReaderPixelRate = 62'208'000;

// A video or audio track whose RTCP the test hands in; the RTCP ends when the test says so.
class RtcpTrack final : public webrtc::LocalTrack {
 public:
  RtcpTrack() : RtcpTrack(runtime::make_channel<webrtc::RtcpBatch>(64)) {}

  std::expected<void, ConnectionError> write_sample(const webrtc::MediaSample&, std::uint32_t,
                                                    std::uint8_t) override {
    return {};
  }
  boost::asio::awaitable<std::optional<webrtc::RtcpBatch>> read_rtcp() override { return batches_.recv(); }

  void deliver(webrtc::RtcpBatch batch) { ASSERT_TRUE(sender_->try_send(std::move(batch)).has_value()); }
  void end() { sender_.reset(); }

 private:
  explicit RtcpTrack(
      std::pair<runtime::Sender<webrtc::RtcpBatch>, runtime::Receiver<webrtc::RtcpBatch>> channel)
      : sender_(std::move(channel.first)), batches_(std::move(channel.second)) {}

  std::optional<runtime::Sender<webrtc::RtcpBatch>> sender_;
  runtime::Receiver<webrtc::RtcpBatch> batches_;
};

rtcp::ReceiverReport report(std::uint8_t fraction_lost) {
  return rtcp::ReceiverReport{1, {rtcp::ReportBlock{2, fraction_lost, 7}}};
}

// The acked window as `bytes` received evenly over `span_us`.
void acknowledge(BweState& bwe, std::uint32_t bytes, std::int64_t span_us) {
  bwe.on_feedback(bwe_test::kT0, std::vector{bwe_test::received(0, 0, bytes / 2),
                                             bwe_test::received(span_us, span_us, bytes - bytes / 2)});
}

TEST(LossEstimate, FollowsTheWorstReportedLoss) {
  struct Case {
    const char* name;
    std::uint8_t fraction_lost;
    double estimate;
    std::uint32_t acked_bytes;  // over the span below; 0: empty window
    std::int64_t acked_span_us;
    std::uint64_t configured_bps;
    double expected;
  };
  const Case cases[] = {
      {"heavy loss shrinks it", 40, 1'000'000, 0, 0, 5'000'000, 1'000'000 * (1 - 0.5 * 40 / 255.0)},
      {"light loss without an acked rate grows it", 5, 1'000'000, 0, 0, 5'000'000, 1'050'000},
      {"light loss while using under a quarter holds it", 5, 1'000'000, 15'000, 120'000, 5'000'000,
       1'000'000},
      {"growth is capped at 1.5 times the acked rate", 0, 5'900'000, 50'000, 100'000, 4'000'000, 6'000'000},
      {"an acked window under 100 ms caps nothing", 0, 5'900'000, 50'000, 99'999, 4'000'000, 6'195'000},
      {"moderate loss holds it", 25, 1'000'000, 0, 0, 5'000'000, 1'000'000},
      {"moderate loss from 2 %", 6, 1'000'000, 0, 0, 5'000'000, 1'000'000},
      {"just over 10 % shrinks it", 26, 1'000'000, 0, 0, 5'000'000, 1'000'000 * (1 - 0.5 * 26 / 255.0)},
      {"never below the floor", 20, 9'000, 0, 0, 5'000'000, 10'000},
      {"all lost", 255, 1'000'000, 0, 0, 5'000'000, 500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BweState bwe(c.configured_bps);
    if (c.acked_bytes) acknowledge(bwe, c.acked_bytes, c.acked_span_us);
    bwe.loss_estimate_bps = c.estimate;
    update_loss_estimate(bwe, c.fraction_lost);
    EXPECT_NEAR(bwe.loss_estimate_bps, c.expected, 1e-6);
  }
}

class RtcpReaderTest : public controller_test::ControllerFixture {
 protected:
  struct Reader {
    runtime::CancellationToken cancel;
    std::shared_ptr<RtcpTrack> track = std::make_shared<RtcpTrack>();
    std::optional<runtime::Sender<QualityReset>> notices;
    std::optional<runtime::Receiver<InputCommand>> input;
    std::optional<runtime::Receiver<ClientSignal>> signals;
    // Lets the test fill the signal channel.
    std::optional<runtime::Sender<ClientSignal>> signal_tx;
    std::future<void> done;
  };

  // Starts a video reader over a fresh controller and waits until it watches the feedback deadline.
  std::unique_ptr<Reader> start(bool input_allowed = true, std::size_t signal_room = kClientSignalCapacity) {
    auto reader = std::make_unique<Reader>();
    auto notices = runtime::make_channel<QualityReset>(kQualityResetCapacity);
    auto input = runtime::make_channel<InputCommand>(kInputQueueCapacity);
    auto signals = runtime::make_channel<ClientSignal>(signal_room);
    reader->notices.emplace(std::move(notices.first));
    reader->input.emplace(std::move(input.second));
    reader->signals.emplace(std::move(signals.second));
    reader->signal_tx.emplace(signals.first);
    VideoRtcpReader setup{.session_id = "s-1",
                          .controller = make("x264enc", kReaderPixelRate),
                          .feedback_timeout = kViewerFeedbackTimeout,
                          .cancel = reader->cancel,
                          .track = reader->track,
                          .notices = std::move(notices.second),
                          .input_commands = std::move(input.first),
                          .signals = std::move(signals.first),
                          .input_allowed = input_allowed,
                          .clock = clock_};
    (void)take_bitrates();
    reader->done = capture_test::start_on_strand(runtime_.executor(), read_video_rtcp(std::move(setup)));
    EXPECT_TRUE(testing::eventually([&] { return clock_->sleeper_count() == 1; }));
    return reader;
  }

  static bool finishes(std::future<void>& done) { return done.wait_for(30s) == std::future_status::ready; }

  // Waits for the next bitrate commands capture receives.
  std::vector<Rate> next_bitrates(std::size_t count) {
    std::vector<Rate> rates;
    EXPECT_TRUE(testing::eventually([&] {
      auto more = take_bitrates();
      rates.insert(rates.end(), more.begin(), more.end());
      return rates.size() >= count;
    }));
    return rates;
  }
};

TEST_F(RtcpReaderTest, ASilentViewerIsTornDownEvenWithoutAnyRtcp) {
  struct Case {
    const char* name;
    bool input_allowed;
    bool input_gone;
    std::size_t signal_room;  // 0: the channel is closed
    bool released;
    std::string debug_line;
  };
  const Case cases[] = {
      {"input released, close queued", true, false, kClientSignalCapacity, true, ""},
      {"no input capability", false, false, kClientSignalCapacity, false, ""},
      {"input thread gone", true, true, kClientSignalCapacity, false,
       "input capture already gone, nothing to release: channel closed"},
      {"signal channel full", false, false, 1, false,
       "connection channel already closed: no available capacity"},
      {"signal channel closed", false, false, 0, false, "connection channel already closed: channel closed"},
  };
  common::logger(kConnectionLogTarget)->set_level(spdlog::level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture log;
    auto reader = start(c.input_allowed, std::max<std::size_t>(c.signal_room, 1));
    if (c.input_gone) reader->input.reset();
    // Take the one place, or close the channel.
    if (c.signal_room == 1) {
      ASSERT_TRUE(reader->signal_tx->try_send(client_signal::Close{}).has_value());
    }
    if (c.signal_room == 0) reader->signals.reset();

    clock_->advance(kViewerFeedbackTimeout - 1ms);
    clock_->advance(1ms);
    ASSERT_TRUE(finishes(reader->done));
    EXPECT_TRUE(log.contains("no RTCP feedback from viewer for 15s, tearing down connection for session s-1",
                             kConnectionLogTarget));
    EXPECT_TRUE(reader->cancel.is_cancelled());
    EXPECT_TRUE(log.contains("Video RTCP reader task exiting", kConnectionLogTarget));
    if (!c.debug_line.empty()) {
      EXPECT_TRUE(log.contains(c.debug_line, kConnectionLogTarget));
    }
    if (reader->input) {
      auto release = reader->input->try_recv();
      EXPECT_EQ(release.has_value(), c.released);
      if (release) {
        const auto* viewer = std::get_if<InputCommand::Viewer>(&release->command);
        ASSERT_NE(viewer, nullptr);
        EXPECT_TRUE(viewer->event.has_release_all());
      }
    }
    if (c.signal_room == kClientSignalCapacity) {
      auto close = reader->signals->try_recv();
      ASSERT_TRUE(close.has_value());
      EXPECT_TRUE(std::holds_alternative<client_signal::Close>(*close));
    }
  }
  common::logger(kConnectionLogTarget)->set_level(spdlog::level::info);
}

TEST_F(RtcpReaderTest, EveryBatchPushesTheDeadlineBack) {
  auto reader = start();
  clock_->advance(10s);
  reader->track->deliver({rtcp::Other{}, rtcp::Pli{}});
  EXPECT_TRUE(testing::eventually([&] { return take_keyframes() == 1; }));

  // Just short of the timeout after that batch the reader still takes notices.
  clock_->advance(kViewerFeedbackTimeout - 1ms);
  ASSERT_TRUE(reader->notices->try_send(QualityReset{"vp9enc", 27'648'000, 3000}).has_value());
  EXPECT_EQ(next_bitrates(1), (std::vector<Rate>{{3000, 4147}}));
  EXPECT_FALSE(reader->cancel.is_cancelled());

  clock_->advance(1ms);
  ASSERT_TRUE(finishes(reader->done));
  EXPECT_TRUE(reader->cancel.is_cancelled());
}

TEST_F(RtcpReaderTest, PictureLossBecomesOneKeyframeRequestPerBatch) {
  common::LogCapture log;
  auto reader = start();
  reader->track->deliver({rtcp::Pli{}, rtcp::Fir{}, rtcp::Pli{}});
  EXPECT_TRUE(testing::eventually([&] { return take_keyframes() == 1; }));
  EXPECT_TRUE(log.contains("keyframe requested via RTCP (PLI: true, FIR: true)", kQualityControllerTarget));
  EXPECT_EQ(lines_starting_with(log, kConnectionLogTarget, "RTCP PLI received - client requesting keyframe"),
            2u);
  EXPECT_TRUE(log.contains("RTCP FIR received - client requesting full intra frame", kConnectionLogTarget));
  reader->cancel.cancel();
  ASSERT_TRUE(finishes(reader->done));
}

TEST_F(RtcpReaderTest, RembIsLoggedOnceAndIgnored) {
  common::LogCapture log;
  auto reader = start();
  for (int i = 0; i < 10; ++i)
    reader->track->deliver({rtcp::Remb{2'500'000}, rtcp::Remb{3'000'000}, rtcp::Remb{1}});
  // A marker batch: once its keyframe request is out, every REMB before it has been read.
  reader->track->deliver({rtcp::Pli{}});
  EXPECT_TRUE(testing::eventually([&] { return take_keyframes() == 1; }));
  EXPECT_EQ(lines_starting_with(log, kConnectionLogTarget, "RTCP REMB received"), 1u);
  EXPECT_TRUE(log.contains("RTCP REMB received (2.50 Mbps) — ignored, send-side BWE is in control",
                           kConnectionLogTarget));
  EXPECT_TRUE(take_bitrates().empty());
  reader->cancel.cancel();
  ASSERT_TRUE(finishes(reader->done));
}

TEST_F(RtcpReaderTest, FeedbackAndReceiverReportsEachRunATick) {
  auto reader = start();
  clock_->advance(3s);
  set_published(5'000'000);
  // The feedback's tick sees the estimate before the loss update, the reports' tick after it; only the
  // worst of the reports counts.
  reader->track->deliver({report(10), rtcp::TransportFeedback{}, report(40), rtcp::Other{}});
  EXPECT_EQ(next_bitrates(2), (std::vector<Rate>{{4750, 15552}, {4377, 15552}}));
  EXPECT_NEAR(bwe_.lock()->loss_estimate_bps, 5'000'000 * (1 - 0.5 * 40 / 255.0), 1e-6);

  // A report without blocks changes nothing.
  reader->track->deliver({rtcp::ReceiverReport{1, {}}, rtcp::Pli{}});
  EXPECT_TRUE(testing::eventually([&] { return take_keyframes() == 1; }));
  EXPECT_NEAR(bwe_.lock()->loss_estimate_bps, 5'000'000 * (1 - 0.5 * 40 / 255.0), 1e-6);
  reader->cancel.cancel();
  ASSERT_TRUE(finishes(reader->done));
}

TEST_F(RtcpReaderTest, EndsWithItsTokenItsRtcpOrItsNotices) {
  enum class End { kCancelled, kRtcpEnded, kNoticesClosed };
  for (const End end : {End::kCancelled, End::kRtcpEnded, End::kNoticesClosed}) {
    SCOPED_TRACE(static_cast<int>(end));
    common::LogCapture log;
    auto reader = start();
    switch (end) {
      case End::kCancelled:
        reader->cancel.cancel();
        break;
      case End::kRtcpEnded:
        reader->track->end();
        break;
      case End::kNoticesClosed:
        reader->notices.reset();
        break;
    }
    ASSERT_TRUE(finishes(reader->done));
    EXPECT_TRUE(log.contains("Video RTCP reader task exiting", kConnectionLogTarget));
    // Only a silent viewer's end cancels the connection.
    EXPECT_EQ(reader->cancel.is_cancelled(), end == End::kCancelled);
  }
}

TEST_F(RtcpReaderTest, AudioRtcpIsDrainedUntilItsEnd) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    common::LogCapture log;
    runtime::CancellationToken token;
    auto track = std::make_shared<RtcpTrack>();
    for (int i = 0; i < 5; ++i) track->deliver({report(200), rtcp::Pli{}});
    auto done = capture_test::start_on_strand(runtime_.executor(), read_audio_rtcp(token, track));
    if (cancel) {
      token.cancel();
    } else {
      track->end();
    }
    ASSERT_TRUE(finishes(done));
    EXPECT_TRUE(log.contains("Audio RTCP reader task exiting", kConnectionLogTarget));
  }
}

}  // namespace
}  // namespace velkor::server
