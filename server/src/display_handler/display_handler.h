#pragma once
// The displays a viewer is told of when it shows its viewport, and the capture geometry's monitor:
// a viewport answer brings desktop capture back to the geometry's monitor, and a monitor change
// points the geometry at another monitor.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/capture_geometry.h"
#include "proto/messages.h"
#include "runtime/oneshot.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/session_shared/capture_geometry_record.h"

namespace velkor::server {

class SessionHub;

inline constexpr std::string_view kDisplayHandlerLogTarget = "velkor_server::display_handler";

struct ViewportOutcome {
  desktop::DisplayMap displays;
  std::uint32_t index = 0;  // the display streamed
  std::uint32_t rate = 0;   // frames per second
};

// Desktop capture's command for `request` (its own copy), answered on `ack`; `claim` only for an
// encoder change.
DesktopCaptureMsg configure_capture_command(const session::v1::ConfigureScreen& request,
                                            runtime::OneshotSender<ConfigureAck> ack,
                                            std::shared_ptr<ConfigureClaim> claim = nullptr);

// The displays with the streamed display and frame rate. When the geometry's monitor is not the
// display streamed, capture is told to capture that monitor again and acknowledged before this ends
// (the acknowledgement is awaited without a bound; a closed channel counts as one).
boost::asio::awaitable<ViewportOutcome> handle_viewport(SessionHub& hub, std::string session_id);

// Points `geometry` at monitor `index` of `monitors` (a fresh enumeration), with its capture size;
// "monitor index {} out of range" for a negative index or one past the last monitor, and the geometry
// stays.
std::expected<void, std::string> select_monitor(CaptureGeometryRecord& geometry,
                                                std::span<const desktop::Monitor> monitors,
                                                std::int32_t index);

}  // namespace velkor::server
