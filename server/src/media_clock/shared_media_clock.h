#pragma once

// The one time base of every media pipeline of the process: capture pipelines and the viewers'
// pipelines all run on the system clock with the same base time and no start time of their own, so a
// buffer's running time (its PTS) means the same instant in each of them, also across rebuilds. The
// viewers' sender reports then extrapolate from capture timestamps correctly.

#include <gst/gst.h>

namespace velkor::server {

// Puts `pipeline` on the shared clock and base time; call before it leaves NULL.
void use_shared_media_clock(GstElement* pipeline);

}  // namespace velkor::server
