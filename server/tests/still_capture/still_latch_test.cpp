// The still latch driven by a real appsrc pipeline: what waits receive, when they give up, and the
// frames it refuses to hand out.

#include "server/still_capture/still_latch.h"
#include "still_capture/still_latch_probes.h"
#include "support/capture_test_support.h"

#include "common/log.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

using StillWait = std::future<std::expected<StillFrame, StillError>>;

// Log target under which the refused-frame test counts warnings. lines_starting_with compares it
// for equality, so renaming the latch's target without changing this makes the counts zero.
constexpr std::string_view kLatchTestTarget = "velkor_server::still_capture";
// Measured on the manual clock, so no test really waits this long.
constexpr auto kLatchTimeout = std::chrono::seconds(2);
constexpr std::uint32_t kLatchWidth = 8;
constexpr std::uint32_t kLatchHeight = 4;
// BGRx takes 4 bytes a pixel: a row is 8 * 4 = 32 bytes and a whole frame 32 * 4 = 128 bytes.
constexpr std::uint32_t kLatchStride = kLatchWidth * 4;

// appsrc ! fakesink with the latch on appsrc's output pad, playing.
class LatchedAppSrc {
 public:
  LatchedAppSrc(const std::shared_ptr<StillLatch>& latch, const std::string& caps) {
    capture_test::ensure_gstreamer();
    pipeline_ = gst_parse_launch("appsrc name=latch_src format=time ! fakesink sync=false", nullptr);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "latch_src");
    GstCaps* parsed = gst_caps_from_string(caps.c_str());
    // The property keeps its own reference to the caps, so the parsed one is released right after.
    g_object_set(src_, "caps", parsed, nullptr);
    gst_caps_unref(parsed);
    GstPad* pad = gst_element_get_static_pad(src_, "src");
    // The latch goes on before the pipeline plays, so the caps and the first buffer already pass
    // it. Only the local reference to the pad is dropped below; the element keeps the pad alive.
    install_still_latch(latch, pad);
    gst_object_unref(pad);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~LatchedAppSrc() {
    // Going to NULL stops the streaming thread before the last references go. The lookup by name
    // returned a reference of its own, so src_ is released apart from the pipeline.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(pipeline_);
  }
  // A copy would release the same two elements twice.
  LatchedAppSrc(const LatchedAppSrc&) = delete;
  LatchedAppSrc& operator=(const LatchedAppSrc&) = delete;

  // Takes over the caller's reference to the buffer, so a buffer can be pushed once and must not
  // be used afterwards.
  void push(GstBuffer* buffer) { ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buffer), GST_FLOW_OK); }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
};

std::string latch_bgrx_caps() {
  return "video/x-raw,format=BGRx,width=" + std::to_string(kLatchWidth) +
         ",height=" + std::to_string(kLatchHeight) + ",framerate=0/1";
}

std::vector<std::uint8_t> latch_bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  // Bytes count up from `first` and would wrap after 255. For 128 bytes, 0 gives 0..127 and 100
  // gives 100..227, so the two patterns differ at every position.
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

GstBuffer* latch_buffer_of(const std::vector<std::uint8_t>& bytes) {
  // Copies the bytes, so the vector may be a temporary.
  return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

class StillLatchTest : public ::testing::Test {
 protected:
  // Returns before the wait has necessarily registered, since the coroutine runs on the runtime's
  // threads. Call expect_parked before pushing a buffer or moving the clock, or the event may pass
  // before the wait is there to see it.
  StillWait start_wait() {
    return capture_test::start_on_strand(runtime_.executor(),
                                         wait_still_frame(latch_, kLatchTimeout, clock_));
  }
  // Every wait started so far has registered and parked on its timer.
  void expect_parked(std::size_t waits) {
    // Counts the waits still asleep, not all those ever started: the first test expects 2, then 1
    // once both earlier waits have been served.
    ASSERT_TRUE(testing::eventually([&] { return clock_.sleeper_count() == waits; }));
  }

  std::shared_ptr<StillLatch> latch_ = std::make_shared<StillLatch>();
  runtime::ManualClock clock_;
  // Declared last and so destroyed first, before the clock and the latch that its tasks were
  // given.
  runtime::Runtime runtime_{2, 1};
};

TEST_F(StillLatchTest, waits_registered_before_a_buffer_share_it_and_a_later_wait_gets_the_next) {
  LatchedAppSrc source(latch_, latch_bgrx_caps());
  auto first = start_wait();
  auto second = start_wait();
  expect_parked(2);
  const auto bytes = latch_bytes(kLatchStride * kLatchHeight, 0);
  source.push(latch_buffer_of(bytes));

  for (auto* wait : {&first, &second}) {
    auto frame = wait->get();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->data, bytes);
    EXPECT_EQ(frame->format, GST_VIDEO_FORMAT_BGRx);
    EXPECT_EQ(frame->stride, kLatchStride);
    EXPECT_EQ(frame->width, kLatchWidth);
    EXPECT_EQ(frame->height, kLatchHeight);
    EXPECT_GT(frame->captured_at_unix_ms, 0u);
  }
  EXPECT_FALSE(latch_->wanted());

  auto later = start_wait();
  expect_parked(1);
  // Starting at 100 makes the frame differ from the first one, so a latch that served the old
  // frame again would fail the comparison.
  const auto next = latch_bytes(kLatchStride * kLatchHeight, 100);
  source.push(latch_buffer_of(next));
  auto frame = later.get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->data, next);
}

TEST_F(StillLatchTest, caps_publish_the_capture_size_and_the_pad_answers_it) {
  auto sizes = latch_->subscribe_capture_size();
  EXPECT_EQ(sizes.borrow(), std::nullopt);
  EXPECT_EQ(latch_->source_pad_size(), std::nullopt);
  {
    LatchedAppSrc source(latch_, latch_bgrx_caps());
    source.push(latch_buffer_of(latch_bytes(kLatchStride * kLatchHeight, 0)));
    // The caps are handled on the pipeline's streaming thread, so the change has to be polled for
    // after the push.
    ASSERT_TRUE(testing::eventually([&] { return sizes.has_changed(); }));
    const CaptureSize expected = std::pair{kLatchWidth, kLatchHeight};
    // Marks the size as seen. Without the update, has_changed would still report this first size
    // at the end of the test.
    EXPECT_EQ(sizes.borrow_and_update(), expected);
    EXPECT_EQ(latch_->source_pad_size(), expected);
    // The same size again is no news.
    source.push(latch_buffer_of(latch_bytes(kLatchStride * kLatchHeight, 0)));
  }
  EXPECT_FALSE(sizes.has_changed());
  // The pipeline is gone, and its pad with it.
  EXPECT_EQ(latch_->source_pad_size(), std::nullopt);
}

TEST_F(StillLatchTest, a_wait_without_frames_times_out_and_leaves_nothing_wanted) {
  LatchedAppSrc source(latch_, latch_bgrx_caps());
  auto wait = start_wait();
  expect_parked(1);
  EXPECT_TRUE(latch_->wanted());
  // Reaches the deadline exactly. A wait that took its deadline after this step would be another
  // two seconds short, and nothing moves the clock again.
  clock_.advance(kLatchTimeout);
  auto frame = wait.get();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(still_error_text(frame.error()), "no frame available");
  EXPECT_FALSE(latch_->wanted());
}

// A buffer described by a video meta: the plane starts at `offset` and steps `stride` bytes a row.
GstBuffer* latch_meta_buffer(std::size_t size, gsize offset, gint stride) {
  // The size is chosen apart from the layout in the meta, so a case can describe rows that reach
  // past the end of the buffer.
  GstBuffer* buffer = latch_buffer_of(latch_bytes(size, 0));
  // Only the first entry is set and the rest are zero; the meta declares one plane.
  std::array<gsize, GST_VIDEO_MAX_PLANES> offsets{offset};
  std::array<gint, GST_VIDEO_MAX_PLANES> strides{stride};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, kLatchWidth,
                                 kLatchHeight, 1, offsets.data(), strides.data());
  return buffer;
}

struct RefusedBufferCase {
  const char* name;
  // A function rather than a buffer, because push consumes what it is given. A plain pointer
  // suffices as the lambdas capture nothing.
  GstBuffer* (*make)();
  bool warns;
};

TEST_F(StillLatchTest, frames_that_cannot_be_read_whole_end_the_waits_without_a_frame) {
  // A whole plane needs 128 bytes. The first case has 127; the second starts at 32 and would end
  // at 160. The last has no meta and only 32 bytes against the 128 its caps imply, and is expected
  // to be dropped without the warning.
  const RefusedBufferCase cases[] = {
      {"plane shorter than its rows",
       [] { return latch_meta_buffer(kLatchStride * kLatchHeight - 1, 0, kLatchStride); }, true},
      {"plane starting near the end",
       [] { return latch_meta_buffer(kLatchStride * kLatchHeight, kLatchStride, kLatchStride); }, true},
      {"zero stride", [] { return latch_meta_buffer(kLatchStride * kLatchHeight, 0, 0); }, true},
      {"negative stride",
       [] {
         // The plane starts at its last row, 32 * 3 = 96, and steps back through 64, 32 and 0.
         // Each row lies inside the buffer, yet the frame is refused. The stride becomes a gint
         // before the minus, since negating the unsigned value would wrap.
         return latch_meta_buffer(kLatchStride * kLatchHeight, kLatchStride * (kLatchHeight - 1),
                                  -gint{kLatchStride});
       },
       true},
      {"buffer smaller than the caps say", [] { return latch_buffer_of(latch_bytes(kLatchStride, 0)); },
       false},
  };
  // One pipeline serves all the cases, so each also shows that the refusal before it left the
  // latch working.
  LatchedAppSrc source(latch_, latch_bgrx_caps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture each round keeps one case's warning out of the next one's count.
    common::LogCapture logs;
    auto wait = start_wait();
    expect_parked(1);
    source.push(c.make());
    // The dropped wait ends at once: no time passes on the clock.
    auto frame = wait.get();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind, StillErrorKind::kNoFrame);
    EXPECT_EQ(capture_test::lines_starting_with(logs, kLatchTestTarget,
                                                "still latch saw a truncated plane; dropping the frame"),
              c.warns ? 1u : 0u);
  }
  // A whole frame after them is served again.
  auto wait = start_wait();
  expect_parked(1);
  source.push(latch_buffer_of(latch_bytes(kLatchStride * kLatchHeight, 7)));
  EXPECT_TRUE(wait.get().has_value());
}

TEST_F(StillLatchTest, a_planar_frame_holds_its_luma_plane_and_keeps_its_format) {
  LatchedAppSrc source(latch_, "video/x-raw,format=NV12,width=8,height=4,framerate=0/1");
  auto wait = start_wait();
  expect_parked(1);
  // 8 × 4 luma bytes, then 8 × 2 bytes of interleaved chroma.
  const auto bytes = latch_bytes(8 * 4 + 8 * 2, 0);
  source.push(latch_buffer_of(bytes));
  auto frame = wait.get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->format, GST_VIDEO_FORMAT_NV12);
  EXPECT_EQ(frame->stride, 8u);
  // Of the 48 bytes pushed, only the first 8 * 4 = 32 are expected; the 16 chroma bytes are left
  // out.
  EXPECT_EQ(frame->data, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 32));
}

TEST(StillLatchClock, wall_clock_readings_before_the_epoch_become_zero) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t ms;
  };
  // The second reading is one nanosecond before the epoch: -1000 + 999 gives -1 ms, which would be
  // huge as an unsigned number, so 0 is expected. The third gives 1'700'000'000 * 1000 + 123, with
  // the rest of the nanoseconds cut off.
  const Case cases[] = {{0, 0, 0}, {-1, 999'999'999, 0}, {1'700'000'000, 123'456'789, 1'700'000'000'123}};
  for (const auto& c : cases) EXPECT_EQ(unix_ms_of_realtime(c.seconds, c.nanoseconds), c.ms) << c.seconds;
}

}  // namespace
}  // namespace velkor::server
