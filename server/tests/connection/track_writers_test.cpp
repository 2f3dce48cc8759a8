/*
 * Runs the video and audio track writers against fake tracks and senders, and checks which frames
 * they write, what they log and how they end. A rig owns the frame broadcasts, the ICE and peer
 * state watches, the cancellation token and the viewer count that its writers share. A test starts
 * a writer, connects ICE, waits for the subscription and only then sends a burst, so that the
 * backlog the writer meets is known exactly. Frames carry their number as a time in seconds, which
 * lets the written track be compared with a plain list. Writers are ended and their results taken
 * before the rig goes.
 */
#include "connection/track_writers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "connection/connection_test_support.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/fake_webrtc.h"
#include "testing/eventually.h"

namespace velkor::server {
namespace {

using connection_test::connection_lines;
using connection_test::result_of;
using connection_test::run_on;
using connection_test::Watched;
using fake_webrtc::FakeLocalTrack;
using fake_webrtc::FakeRtpSender;
using webrtc::PeerConnectionState;

// Arbitrary but distinctive values: a test looks for them again in what the fake track received.
constexpr std::uint32_t kWriterSsrc = 0x1234'5678;
constexpr std::uint8_t kWriterPayloadType = 102;

// Frames are told apart by their presentation time in whole seconds.
EncodedFrame video_frame(std::uint64_t second, bool keyframe = false) {
  EncodedFrame frame;
  // The bytes sit behind a shared pointer, so copies of a frame share one buffer; the shared-bytes
  // test compares that address.
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  frame.pts = second * 1'000'000'000;
  frame.duration = 33'000'000;
  frame.keyframe = keyframe;
  return frame;
}

AudioFrame audio_frame(std::uint64_t second) {
  AudioFrame frame;
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
  frame.pts = second * 1'000'000'000;
  frame.duration = 20'000'000;
  return frame;
}

// Undoes the scaling of video_frame and audio_frame: 3'000'000'000 ns is frame 3 again. The order
// is that of the writes.
std::vector<std::uint64_t> written_seconds(const FakeLocalTrack& track) {
  std::vector<std::uint64_t> seconds;
  for (const auto& w : track.written()) seconds.push_back(w.sample.pts_ns / 1'000'000'000);
  return seconds;
}

// One writer on a single-threaded runtime, so that a burst of frames sent in one step is wholly
// queued before the writer looks again.
class TrackWriterRig {
 public:
  TrackWriterRig() : runtime_(1) {}

  // The future is ready once the writer has ended. Calling this twice puts two writers on the same
  // track, broadcast and viewer count, which the viewer count test relies on.
  std::future<ConnectionTaskResult> start_video(
      std::shared_ptr<webrtc::RtpSender> sender = FakeRtpSender::negotiated(kWriterPayloadType)) {
    return capture_test::start_on_strand(
        runtime_.executor(), write_video_track(track, std::move(sender), kWriterSsrc, connected.rx,
                                               peer_state.rx, cancel, video_tx, viewer_count));
  }
  std::future<ConnectionTaskResult> start_audio() {
    return capture_test::start_on_strand(runtime_.executor(),
                                         write_audio_track(track, FakeRtpSender::negotiated(111), kWriterSsrc,
                                                           connected.rx, peer_state.rx, cancel, audio_tx));
  }

  // Connects ICE and waits until the writer has subscribed (it then waits for frames).
  void connect(std::size_t subscribers = 1) {
    // `subscribers` is the number of writers started, video and audio together, because the
    // receivers of both broadcasts are added up. A writer that ends without subscribing would
    // leave this waiting until it times out.
    connected.tx.send(true);
    ASSERT_TRUE(testing::eventually(
        [&] { return video_tx.receiver_count() + audio_tx.receiver_count() == subscribers; }));
  }
  template <class Frame>
  void send_all(runtime::BroadcastSender<Frame>& tx, std::vector<Frame> frames) {
    // The whole loop is one step on the runtime's only thread, so no writer can run between two
    // sends. Sent from the test's thread instead, the frames could be taken one by one and no
    // backlog would build up.
    run_on(runtime_.executor(), [&] {
      for (auto& frame : frames) ASSERT_TRUE(tx.send(std::move(frame)));
    });
  }
  // Waits for `written` frames, then sends one at `second` and waits for it: once the writer has
  // written its last frame of a burst it sheds the rest before it looks for more, so the marker
  // frame shows that nothing more of the burst will come.
  void settle_video(std::size_t written, std::uint64_t second) {
    // `written` counts every frame on the track so far, not just those of the last burst. `second`
    // must differ from every second in the burst, or an earlier frame could pass for the marker.
    ASSERT_TRUE(testing::eventually([&] { return track->written_count() >= written; }));
    send_all(video_tx, {video_frame(second)});
    ASSERT_TRUE(testing::eventually(
        [&] { return !track->written().empty() && written_seconds(*track).back() == second; }));
  }

  runtime::Runtime runtime_;
  std::shared_ptr<FakeLocalTrack> track = std::make_shared<FakeLocalTrack>();
  Watched<bool> connected{false};
  Watched<PeerConnectionState> peer_state{PeerConnectionState::New};
  runtime::CancellationToken cancel;
  // Only the sender is kept. The receiver made with it is dropped at once, so receiver_count()
  // starts at 0 and counts the writers alone.
  runtime::BroadcastSender<EncodedFrame> video_tx =
      runtime::make_broadcast<EncodedFrame>(kEncodedFrameCapacity).first;
  // Eight slots just hold the largest audio burst here, frames 0 to 7, so the audio backlog test
  // meets shedding and no lag.
  runtime::BroadcastSender<AudioFrame> audio_tx = runtime::make_broadcast<AudioFrame>(8).first;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count = connection_test::make_viewer_count();
};

TEST(RtpTimestamp, ScalesPresentationTimeToTheClockTruncatingAndWrapping) {
  struct Case {
    std::uint64_t pts_ns;
    std::uint32_t clock;
    std::uint32_t expected;
  };
  // The expected values fix the clocks at 90,000 Hz for video and 48,000 Hz for audio: 3 s gives
  // 270,000 and 144,000 ticks. The largest times matter because the product of nanoseconds and
  // clock rate no longer fits 64 bits, while the result must still be exact modulo 2^32.
  const Case cases[] = {
      {0, kVideoRtpClockRate, 0},
      {3'000'000'000, kVideoRtpClockRate, 270'000},
      {3'000'000'000, kAudioRtpClockRate, 144'000},
      {11'112, kVideoRtpClockRate, 1},                        // truncated toward zero
      {50'000'000'000'000, kVideoRtpClockRate, 205'032'704},  // 4.5e9 ticks, modulo 2^32
      {std::numeric_limits<std::uint64_t>::max(), kVideoRtpClockRate, 243'266'947},  // no overflow
      {std::numeric_limits<std::uint64_t>::max(), kAudioRtpClockRate, 1'847'729'290},
  };
  for (const auto& c : cases) EXPECT_EQ(rtp_timestamp(c.pts_ns, c.clock), c.expected) << c.pts_ns;
}

TEST(VideoWriter, DrainsABacklogToItsFirstKeyframe) {
  struct Case {
    const char* name;
    int queued;
    std::set<int> keyframes;
    std::vector<std::uint64_t> written;  // after the first frame (second 0)
    std::vector<std::string> summaries;
  };
  // Up to four waiting frames are left alone; five or more are dropped up to the first keyframe,
  // or entirely if there is none. The check is repeated after each write. With ten queued and the
  // third a keyframe, 1 and 2 go and 3 is written; seven still wait, 4 to 10, with no keyframe
  // among them, so all seven go too.
  const Case cases[] = {
      {"four queued are all written", 4, {}, {1, 2, 3, 4}, {}},
      {"seven with the third a keyframe",
       7,
       {3},
       {3, 4, 5, 6, 7},
       {"dropped 2 video frames due to buffer overrun (keyframe rescued: true)"}},
      {"five without a keyframe",
       5,
       {},
       {},
       {"dropped 5 video frames due to buffer overrun (keyframe rescued: false)"}},
      {"ten with the third a keyframe drain twice",
       10,
       {3},
       {3},
       {"dropped 2 video frames due to buffer overrun (keyframe rescued: true)",
        "dropped 7 video frames due to buffer overrun (keyframe rescued: false)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture capture;
    TrackWriterRig rig;
    auto task = rig.start_video();
    rig.connect();
    // The waiting writer takes frame 0 and writes it before it looks at the backlog, so `queued`
    // counts only the frames behind it.
    std::vector<EncodedFrame> burst{video_frame(0)};
    for (int i = 1; i <= c.queued; ++i) burst.push_back(video_frame(i, c.keyframes.contains(i)));
    rig.send_all(rig.video_tx, std::move(burst));
    // One more than the listed frames, for frame 0, which is always written.
    rig.settle_video(c.written.size() + 1, 100);

    auto expected = c.written;
    expected.insert(expected.begin(), 0);
    expected.push_back(100);
    EXPECT_EQ(written_seconds(*rig.track), expected);
    EXPECT_EQ(connection_lines(capture, "dropped"), c.summaries);
    // Each drain logs one overrun line besides its summary, so the two counts must agree.
    EXPECT_EQ(connection_lines(capture, "video buffer overrun").size(), c.summaries.size());
    rig.cancel.cancel();
    EXPECT_TRUE(result_of(task));
  }
}

// Twenty frames go into a broadcast that holds sixteen, so 1 to 4 are lost before the writer reads
// and are reported as the lag. The sixteen held, 5 to 20, are over the limit: 5 to 17 are shed and
// writing resumes at keyframe 18. The two frames then left are too few to shed.
TEST(VideoWriter, ALagIsReportedThenTheHeldFramesAreShed) {
  common::LogCapture capture;
  TrackWriterRig rig;
  auto task = rig.start_video();
  rig.connect();
  std::vector<EncodedFrame> burst;
  for (int i = 1; i <= 20; ++i) burst.push_back(video_frame(i, i == 18));
  rig.send_all(rig.video_tx, std::move(burst));
  rig.settle_video(3, 100);

  EXPECT_EQ(connection_lines(capture, "desktop broadcast lagged"),
            std::vector<std::string>{"desktop broadcast lagged: 4"});
  EXPECT_EQ(connection_lines(capture, "video buffer overrun"),
            std::vector<std::string>{"video buffer overrun: 16 frames queued"});
  EXPECT_EQ(written_seconds(*rig.track), (std::vector<std::uint64_t>{18, 19, 20, 100}));
  rig.cancel.cancel();
  EXPECT_TRUE(result_of(task));
}

TEST(VideoWriter, WritesSharedBytesWithItsSsrcPayloadTypeAndRtpTime) {
  TrackWriterRig rig;
  auto task = rig.start_video();
  rig.connect();
  auto frame = video_frame(3, true);
  // Taken before the send; `frame` stays in scope and keeps the buffer alive, so an equal address
  // later means that the bytes were not copied.
  const auto* bytes = frame.data.get();
  rig.send_all(rig.video_tx, {frame});
  ASSERT_TRUE(testing::eventually([&] { return rig.track->written_count() == 1; }));
  const auto written = rig.track->written().front();
  EXPECT_EQ(written.sample.data.get(), bytes);
  EXPECT_EQ(written.sample.packet_timestamp, 270'000u);
  EXPECT_EQ(written.sample.duration, std::chrono::nanoseconds(33'000'000));
  EXPECT_EQ(written.ssrc, kWriterSsrc);
  EXPECT_EQ(written.payload_type, kWriterPayloadType);
  rig.cancel.cancel();
  EXPECT_TRUE(result_of(task));
}

TEST(VideoWriter, CountsItselfAsAViewerOnlyWhileStreaming) {
  TrackWriterRig rig;
  auto first = rig.start_video();
  auto second = rig.start_video();
  EXPECT_EQ(rig.viewer_count->borrow(), 0u);  // not before ICE has connected
  rig.connect(2);
  // Subscribing and being counted are separate steps, so the count is waited for even though
  // connect() has already seen both receivers.
  ASSERT_TRUE(testing::eventually([&] { return rig.viewer_count->borrow() == 2; }));
  rig.cancel.cancel();
  EXPECT_TRUE(result_of(first));
  EXPECT_TRUE(result_of(second));
  EXPECT_EQ(rig.viewer_count->borrow(), 0u);
}

// The count is unsigned: subtracting one from the 0 set in the meantime would wrap round to a huge
// number of viewers. The guard has to leave it at 0 when it goes.
TEST(VideoViewerGuard, NeverTakesTheCountBelowZero) {
  auto count = connection_test::make_viewer_count();
  auto watcher = count->subscribe();
  {
    VideoViewerGuard guard(count);
    EXPECT_EQ(count->borrow(), 1u);
    count->send(0);  // someone else reset it meanwhile
  }
  EXPECT_EQ(count->borrow(), 0u);
  // The value ends where it began, yet a watcher that subscribed before the guard must still learn
  // that it was sent to.
  EXPECT_TRUE(watcher.has_changed());
}

TEST(VideoWriter, EndsQuietlyWithoutSubscribingWhenIceNeverConnects) {
  struct Case {
    const char* name;
    bool drop_ice_watch;
  };
  for (const auto& c : {Case{"cancelled", false}, Case{"ice watch gone", true}}) {
    SCOPED_TRACE(c.name);
    common::LogCapture capture;
    TrackWriterRig rig;
    auto task = rig.start_video();
    if (c.drop_ice_watch) {
      // `gone` takes the sender and is destroyed at the end of this block, which closes the watch
      // while its value is still false.
      auto gone = std::move(rig.connected.tx);
    } else {
      rig.cancel.cancel();
    }
    EXPECT_TRUE(result_of(task));
    EXPECT_EQ(rig.video_tx.receiver_count(), 0u);
    EXPECT_EQ(rig.viewer_count->borrow(), 0u);
    // Not even the exit line is logged, unlike for a writer that got as far as streaming.
    EXPECT_TRUE(connection_lines(capture).empty());
  }
}

TEST(VideoWriter, WithoutANegotiatedCodecEndsWithAnErrorAndWritesNothing) {
  struct Case {
    std::expected<std::vector<webrtc::NegotiatedCodec>, ConnectionError> codecs;
    std::string error;
  };
  const Case cases[] = {
      {std::vector<webrtc::NegotiatedCodec>{}, "sender has no negotiated codec"},
      {connection_failure(std::string("sender is closed")), "sender is closed"},
  };
  for (const auto& c : cases) {
    TrackWriterRig rig;
    // ICE is up before the writer starts, so the missing codec is what ends it. connect() cannot
    // be used here, since it would wait for a subscription that never comes.
    rig.connected.tx.send(true);
    auto task = rig.start_video(std::make_shared<FakeRtpSender>(c.codecs));
    const auto result = result_of(task);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(rig.video_tx.receiver_count(), 0u);
    EXPECT_EQ(rig.viewer_count->borrow(), 0u);
  }
}

// A disconnected peer can recover under WebRTC, so the writer carries on; failed and closed are
// final. Either way the task ends with success, not an error.
TEST(VideoWriter, StopsAtAFailedOrClosedPeerButNotADisconnectedOne) {
  struct Case {
    PeerConnectionState state;
    bool written;
  };
  for (const auto& c : {Case{PeerConnectionState::Disconnected, true},
                        Case{PeerConnectionState::Failed, false}, Case{PeerConnectionState::Closed, false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    common::LogCapture capture;
    TrackWriterRig rig;
    auto task = rig.start_video();
    rig.connect();
    rig.peer_state.tx.send(c.state);
    rig.send_all(rig.video_tx, {video_frame(1)});
    if (c.written) {
      ASSERT_TRUE(testing::eventually([&] { return rig.track->written_count() == 1; }));
      // Only the disconnected case needs cancelling; in the other two the writer must end on its
      // own.
      rig.cancel.cancel();
    }
    EXPECT_TRUE(result_of(task));
    EXPECT_EQ(rig.track->written_count(), c.written ? 1u : 0u);
    EXPECT_EQ(connection_lines(capture, "exiting"), std::vector<std::string>{"exiting video stream"});
  }
}

TEST(TrackWriters, AFailedWriteIsLoggedAndTheNextFrameStillGoes) {
  common::LogCapture capture;
  TrackWriterRig rig;
  rig.track->fail_writes("no route");
  auto video = rig.start_video();
  auto audio = rig.start_audio();
  rig.connect(2);
  rig.send_all(rig.video_tx, {video_frame(1), video_frame(2)});
  rig.send_all(rig.audio_tx, {audio_frame(1)});
  ASSERT_TRUE(testing::eventually([&] {
    return connection_lines(capture, "Error while sending video track").size() == 2 &&
           !connection_lines(capture, "error while sending audio track").empty();
  }));
  // The fake counts failed writes as well: two video attempts and one audio attempt on the track
  // both writers share.
  EXPECT_EQ(rig.track->written_count(), 3u);
  EXPECT_EQ(connection_lines(capture, "error while sending audio track"),
            std::vector<std::string>{"error while sending audio track no route"});
  rig.cancel.cancel();
  EXPECT_TRUE(result_of(video));
  EXPECT_TRUE(result_of(audio));
}

// Audio has no keyframe to look for, so an overrun keeps just the newest frame: with seven queued
// behind frame 0, 1 to 6 are dropped and 7 is written. Four queued are within the limit and all go
// out.
TEST(AudioWriter, ShedsABacklogDownToTheNewestFrame) {
  struct Case {
    int queued;
    std::vector<std::uint64_t> written;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {4, {0, 1, 2, 3, 4}, {}},
      {7, {0, 7}, {"audio buffer overrun: 7 frames queued", "dropped 6 audio frames to recover from lag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    common::LogCapture capture;
    TrackWriterRig rig;
    auto task = rig.start_audio();
    rig.connect();
    std::vector<AudioFrame> burst;
    for (int i = 0; i <= c.queued; ++i) burst.push_back(audio_frame(i));
    rig.send_all(rig.audio_tx, std::move(burst));
    ASSERT_TRUE(testing::eventually([&] { return rig.track->written_count() == c.written.size(); }));
    EXPECT_EQ(written_seconds(*rig.track), c.written);
    // The timestamp follows the frame's own time, not the number of frames written: frame 7 is the
    // second one written but carries 7 x 48,000 = 336,000.
    EXPECT_EQ(rig.track->written().back().sample.packet_timestamp,
              rtp_timestamp(c.written.back() * 1'000'000'000, kAudioRtpClockRate));
    // Gathered by two searches, so the overrun line comes first in the list whatever order they
    // were logged in.
    std::vector<std::string> lines = connection_lines(capture, "audio buffer");
    for (auto& line : connection_lines(capture, "dropped")) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    rig.cancel.cancel();
    EXPECT_TRUE(result_of(task));
    EXPECT_EQ(connection_lines(capture, "exiting"), std::vector<std::string>{"exiting audio stream"});
  }
}

}  // namespace
}  // namespace velkor::server
