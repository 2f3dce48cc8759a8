#pragma once

// Small helpers of the capture tests: GStreamer set up once, tasks started on a strand of a test
// runtime and log lines counted by their beginning.

#include "common/log.h"

#include <gst/gst.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstddef>
#include <future>
#include <string_view>

namespace velkor::server::capture_test {

inline void ensure_gstreamer() {
  static const bool initialised = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
}

// Starts `task` on a fresh strand of `executor` (the waits of these tasks need one).
template <class Executor, class T>
std::future<T> start_on_strand(const Executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task), boost::asio::use_future);
}

// How many captured lines of `target` begin with `prefix`.
inline std::size_t lines_starting_with(const common::LogCapture& capture, std::string_view target,
                                       std::string_view prefix) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const common::CapturedLogLine& line) {
        return line.target == target && std::string_view(line.text).starts_with(prefix);
      }));
}

}  // namespace velkor::server::capture_test
