#pragma once

// The one time base of every media pipeline of the process: capture pipelines and the viewers'
// pipelines all run on the system clock with the same base time and no start time of their own, so a
// buffer's running time (its PTS) means the same instant in each of them, also across rebuilds. The
// viewers' sender reports then extrapolate from capture timestamps correctly.

#include <gst/gst.h>

namespace velkor::server {

// Puts `pipeline` on the shared clock and base time; call before it leaves NULL.
void use_shared_media_clock(GstElement* pipeline);

// A sample's timestamp `time` as running time, the one that means the same instant in every pipeline.
// Encoders may shift their output's timestamps and segment together (x264enc adds hours); the running
// time undoes that. GST_CLOCK_TIME_NONE when `time` is none or lies outside the segment.
GstClockTime sample_running_time(GstSample* sample, GstClockTime time);

}  // namespace velkor::server
