#pragma once
// Host capture: the one set of capture tasks behind every session of host access (input injection,
// desktop video, cursor, clipboard, loopback audio), started when the first Instance is served and
// shared by every served Instance. Host access keeps the running capture under its host-access lock
// and reaches it only through `HostCaptureOps`, so its own tests can stand in a capture of their own.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "compute_core/executor/instance_records.h"
#include "desktop/capture_geometry.h"
#include "platform/monitor_source.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"
#include "server/connection/capture_handles.h"
#include "server/session_shared/capture_geometry_record.h"

namespace velkor::desktop_core {

inline constexpr std::string_view kCaptureLogTarget = "velkor_desktop_core::capture";
// The pause between two display probe attempts, and how many attempts a probe makes.
inline constexpr std::chrono::milliseconds kDisplayProbePause{40};
inline constexpr int kDisplayProbeAttempts = 3;
// The version the desktop_capture capability carries: the X11 display server.
inline constexpr std::string_view kDesktopCaptureVersion = "x11";

// The first monitor's capture size, or why there is none ("no monitors found"). The product asks
// the desktop's monitor source; tests hand their own.
using MonitorQuery = std::function<std::expected<desktop::CaptureGeometry, std::string>()>;
MonitorQuery first_monitor_query(std::shared_ptr<platform::MonitorSource> monitors);

// The GLib main loop capture's pipelines attach their bus watches to: its own GMainContext, run by a
// thread of its own until the loop is quit.
class CaptureMainLoop;

struct HostCapture {
  // The five capture tasks, in the order input, desktop video, cursor, clipboard, audio.
  std::vector<runtime::JoinHandle<void>> tasks;
  server::CaptureHandles handles;
  std::shared_ptr<server::CaptureGeometryRecord> geometry;
  // Each capture task runs under a child token of it.
  runtime::CancellationToken token;
  // Fired by the desktop video task when the screen source finds the display gone: every capture
  // task's X connection is dead then, though a new X server may take the display's place.
  runtime::CancellationToken display_lost;
  std::shared_ptr<CaptureMainLoop> main_loop;
  // The desktop's monitors, for the sessions served over this capture.
  std::shared_ptr<platform::MonitorSource> monitors;
};

struct HostCaptureServices {
  boost::asio::any_io_executor executor;
  runtime::BlockingPool* blocking = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  MonitorQuery monitor_query;
  // The source the product's query enumerates: made before any capture starts (its connection is
  // opened by the first probe) and kept by the capture it starts.
  std::shared_ptr<platform::MonitorSource> monitors;
};

// Up to three attempts of the monitor query, 40 ms apart on `clock`; a success after a failure logs
// that the failure was transient. Fails with the last attempt's text.
boost::asio::awaitable<std::expected<desktop::CaptureGeometry, std::string>> probe_display(
    const MonitorQuery& query, runtime::Clock& clock);

// Probes the display, initialises GStreamer, starts the main loop thread and spawns the five tasks.
// Fails with "no servable display: {}" or "cannot initialize GStreamer: {}", leaving nothing running.
boost::asio::awaitable<std::expected<HostCapture, std::string>> start_host_capture(
    HostCaptureServices services);

// Fires the capture token, waits for all five tasks, quits the main loop and lets go of the handles.
boost::asio::awaitable<void> stop_capture(HostCapture capture);

// The desktop_capture capability when the display probe succeeds, none otherwise (with a warning).
boost::asio::awaitable<std::vector<compute_core::Capability>> servable_display_capabilities(
    const MonitorQuery& query, runtime::Clock& clock);

// How host access starts, stops and probes capture; the product's are the functions above.
struct HostCaptureOps {
  std::function<boost::asio::awaitable<std::expected<HostCapture, std::string>>()> start;
  std::function<boost::asio::awaitable<void>(HostCapture)> stop;
  std::function<boost::asio::awaitable<std::expected<desktop::CaptureGeometry, std::string>>()> probe;
  std::function<boost::asio::awaitable<std::vector<compute_core::Capability>>()> capabilities;
};

// The product's capture over `services` (its monitor query included).
HostCaptureOps real_host_capture_ops(HostCaptureServices services);

}  // namespace velkor::desktop_core
