/*
 * Gives pipelines a common timeline and converts sample timestamps to it.
 */
#include "media_clock/shared_media_clock.h"

namespace velkor::server {

void use_shared_media_clock(GstElement* pipeline) {
  GstClock* clock = gst_system_clock_obtain();
  // Taken once, from the first pipeline that starts: later pipelines continue its timeline.
  static const GstClockTime base_time = gst_clock_get_time(clock);
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  // With no start time, GStreamer leaves the base time alone on state changes instead of choosing
  // a new one, which would undo the next line.
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline, base_time);
  gst_object_unref(clock);
}

GstClockTime sample_running_time(GstSample* sample, GstClockTime time) {
  if (!GST_CLOCK_TIME_IS_VALID(time)) return GST_CLOCK_TIME_NONE;
  const GstSegment* segment = gst_sample_get_segment(sample);
  // Without a time segment there is nothing to convert by.
  if (!segment || segment->format != GST_FORMAT_TIME) return time;
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, time);
}

}  // namespace velkor::server
