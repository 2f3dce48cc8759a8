// Frame timestamps leave the capture pipelines as running time: an encoder that shifts its output's
// timestamps and segment together (x264enc adds 1000 hours) must not shift the frames a viewer gets.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "media_clock/shared_media_clock.h"

namespace velkor::server {

namespace {

constexpr GstClockTime kEncoderShift = GstClockTime{1000} * 3600 * GST_SECOND;

GstSample* sample_with_segment(const GstSegment* segment) {
  GstBuffer* buffer = gst_buffer_new();
  GstSample* sample = gst_sample_new(buffer, nullptr, segment, nullptr);
  gst_buffer_unref(buffer);
  return sample;
}

}  // namespace

TEST(SampleRunningTime, UndoesTheSegmentAndPassesWhatCannotBeConverted) {
  gst_init(nullptr, nullptr);
  GstSegment shifted;
  gst_segment_init(&shifted, GST_FORMAT_TIME);
  shifted.start = kEncoderShift;
  shifted.time = kEncoderShift;
  GstSegment bytes;
  gst_segment_init(&bytes, GST_FORMAT_BYTES);

  struct Case {
    const char* name;
    const GstSegment* segment;
    GstClockTime time;
    GstClockTime expected;
  };
  const Case cases[] = {
      {"shifted by the encoder", &shifted, kEncoderShift + 5 * GST_MSECOND, 5 * GST_MSECOND},
      {"before the segment", &shifted, 5 * GST_MSECOND, GST_CLOCK_TIME_NONE},
      {"no timestamp", &shifted, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE},
      {"no segment", nullptr, 7 * GST_MSECOND, 7 * GST_MSECOND},
      {"a segment not in time", &bytes, 7 * GST_MSECOND, 7 * GST_MSECOND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstSample* sample = sample_with_segment(c.segment);
    EXPECT_EQ(sample_running_time(sample, c.time), c.expected);
    gst_sample_unref(sample);
  }
}

}  // namespace velkor::server
