/*
 * Changes a pipeline's state in two steps, a request and then a bounded wait, because GStreamer
 * may accept a request and finish it later on its own threads. Stopping and resuming around a
 * reconfiguration both go through this pair, and the caller makes its changes between them.
 * Failures come back as text, and nothing is kept between calls.
 */
#include "desktop_capture/pipeline_state.h"

#include <fmt/format.h>

#include "common/log.h"

#include <numeric>
#include <string>

namespace velkor::server {

ElementPtr find_element(GstElement* pipeline, std::string_view name) {
  if (!pipeline || !GST_IS_BIN(pipeline)) return nullptr;
  // The view need not end in a null character, which the C call requires, so the name is copied.
  const std::string element_name(name);
  return ElementPtr(gst_bin_get_by_name(GST_BIN(pipeline), element_name.c_str()));
}

std::string StateReport::describe() const {
  return fmt::format("{} to {} (pending: {})", gst_element_state_change_return_get_name(result),
                     gst_element_state_get_name(current), gst_element_state_get_name(pending));
}

std::expected<GstStateChangeReturn, std::string> change_state(GstElement* element, GstState state) {
  const GstStateChangeReturn result = gst_element_set_state(element, state);
  // Only an outright failure is an error; an asynchronous result passes as success and has to be
  // followed by wait_state.
  if (result == GST_STATE_CHANGE_FAILURE) return std::unexpected(std::string(kStateChangeError));
  return result;
}

std::expected<StateReport, std::string> wait_state(GstElement* element, std::chrono::milliseconds timeout) {
  StateReport report;
  // GStreamer counts in nanoseconds, so 5000 ms becomes 5,000,000,000. Running out of time is not
  // a failure: the report then holds an async result and the state still pending.
  report.result = gst_element_get_state(element, &report.current, &report.pending,
                                        static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
  if (report.result == GST_STATE_CHANGE_FAILURE) return std::unexpected(std::string(kStateChangeError));
  return report;
}

std::expected<StateReport, std::string> stop_for_reconfiguration(GstElement* pipeline) {
  const auto log = common::logger(kDesktopCaptureTarget);
  if (auto stopped = change_state(pipeline, GST_STATE_NULL); !stopped) {
    log->error("failed to change pipeline state: {}", stopped.error());
    // The caller gets an error whether or not this restart succeeds; only its text differs.
    if (auto back = change_state(pipeline, GST_STATE_PLAYING); !back) return std::unexpected(back.error());
    return std::unexpected(fmt::format("state change timeout: {}", stopped.error()));
  }
  auto paused = wait_state(pipeline, kPipelineStateWait);
  if (paused) log->info("pipeline pause status: {}", paused->describe());
  return paused;
}

std::expected<StateReport, std::string> resume_after_reconfiguration(GstElement* pipeline) {
  const auto log = common::logger(kDesktopCaptureTarget);
  if (auto playing = change_state(pipeline, GST_STATE_PLAYING); !playing)
    return std::unexpected(playing.error());
  // A pipeline still on its way to PLAYING when the wait ends is returned as a report, so callers
  // needing certainty must look at its result.
  auto resumed = wait_state(pipeline, kPipelineStateWait);
  if (!resumed) {
    log->error("failed to resume pipeline: {}", resumed.error());
    return resumed;
  }
  log->info("pipeline resume status {}", resumed->describe());
  return resumed;
}

// Only the numerator survives: 50/2 gives 25, while 60000/1001 is already reduced and gives 60000.
// A missing field, a zero denominator or a negative numerator gives no value.
std::optional<std::uint32_t> reduced_rate(const GstStructure* structure, const char* field) {
  gint numerator = 0;
  gint denominator = 0;
  if (!structure || !gst_structure_get_fraction(structure, field, &numerator, &denominator) ||
      denominator == 0) {
    return std::nullopt;
  }
  const gint divisor = std::gcd(numerator, denominator);
  if (divisor != 0) numerator /= divisor;
  if (numerator < 0) return std::nullopt;
  return static_cast<std::uint32_t>(numerator);
}

}  // namespace velkor::server
