#pragma once

// Small GStreamer helpers of the video pipeline: finding its elements by name and changing and
// waiting for its state. Every call here may block; the capture task makes them on the blocking pool.

#include <gst/gst.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/desktop_capture/encoder_elements.h"

namespace velkor::server {

// The element of that name inside the pipeline (a reference of its own), or null.
ElementPtr find_element(GstElement* pipeline, std::string_view name);

// What a state change left behind, with the GStreamer names of the result and states.
struct StateReport {
  GstStateChangeReturn result = GST_STATE_CHANGE_SUCCESS;
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  // "{result} to {current} (pending: {pending})"
  std::string describe() const;
};

// The text of a failed state change.
inline constexpr std::string_view kStateChangeError = "element failed to change its state";

// Sets the state; fails with kStateChangeError when the element refuses.
std::expected<GstStateChangeReturn, std::string> change_state(GstElement* element, GstState state);

// Waits up to `timeout` for a pending state change to settle; fails with kStateChangeError when it
// failed.
std::expected<StateReport, std::string> wait_state(GstElement* element, std::chrono::milliseconds timeout);

// The waits of a pipeline and of a single element taken out of it.
inline constexpr std::chrono::milliseconds kPipelineStateWait{5000};
inline constexpr std::chrono::milliseconds kElementStateWait{2000};

// Stops the pipeline (NULL) ahead of a reconfiguration and waits for it, logging the outcome. When
// the pipeline refuses to stop it is set to PLAYING again and the reconfiguration fails.
std::expected<StateReport, std::string> stop_for_reconfiguration(GstElement* pipeline);

// Starts the pipeline again after a reconfiguration and waits for it, logging the outcome.
std::expected<StateReport, std::string> resume_after_reconfiguration(GstElement* pipeline);

// The numerator of a reduced fraction field of a structure, if it has one.
std::optional<std::uint32_t> reduced_rate(const GstStructure* structure, const char* field);

}  // namespace velkor::server
