#pragma once

// The two pad probes of the still latch on the capture source's output pad, and what they share.
// Both run on the source's streaming thread; their user data is a heap-held
// std::shared_ptr<StillLatch>, released by release_latch_reference when the probe goes.

#include <gst/gst.h>

#include <cstdint>

namespace velkor::server {

// The buffer probe: copies plane 0 of the buffer for the pending waits, if any. Always passes the
// buffer on unchanged.
GstPadProbeReturn latch_still_frame(GstPad* pad, GstPadProbeInfo* info, gpointer latch);

// The downstream-event probe: publishes the size of each CAPS event's video info on the latch's
// capture-size watch. Always passes the event on.
GstPadProbeReturn publish_capture_size(GstPad* pad, GstPadProbeInfo* info, gpointer latch);

// The destroy notification of both probes: releases the probe's reference to the latch.
void release_latch_reference(gpointer latch);

// Milliseconds since the Unix epoch of a CLOCK_REALTIME reading; 0 for a time before the epoch.
std::uint64_t unix_ms_of_realtime(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace velkor::server
