/*
 * Answers a viewport request and moves the capture geometry to another monitor. The geometry's
 * monitor is the reference: the answer names it, and if the display state reports another display
 * as streamed, the handler republishes the geometry, sends capture a configure command and waits
 * for the acknowledgement before answering. Selecting a monitor changes the geometry alone and
 * sends capture nothing.
 */
#include "display_handler/display_handler.h"

#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "desktop/monitors.h"
#include "server/display_state/display_state_shared.h"
#include "server/session_hub/session_hub.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> display_handler_log() {
  return common::logger(kDisplayHandlerLogTarget);
}

session::v1::ConfigureScreen screen_conf_request(const std::string& session_id, std::uint32_t index,
                                                 std::uint32_t rate) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  request.mutable_screen_conf()->set_index(index);
  request.mutable_screen_conf()->set_rate(rate);
  return request;
}

// The geometry's monitor with the displays; the monitor's index is compared on its low 32 bits.
ViewportOutcome viewport_outcome(SessionHub& hub, std::uint32_t rate) {
  ViewportOutcome outcome;
  outcome.displays = current_displays(*hub.display_state);
  outcome.index = static_cast<std::uint32_t>(hub.geometry->snapshot().monitor);
  outcome.rate = rate;
  return outcome;
}

}  // namespace

DesktopCaptureMsg configure_capture_command(const session::v1::ConfigureScreen& request,
                                            runtime::OneshotSender<ConfigureAck> ack,
                                            std::shared_ptr<ConfigureClaim> claim) {
  // The message owns a heap copy of the request, so the caller's may end while the command is
  // still queued.
  return desktop_capture_msg::Configure{
      .request = std::make_unique<session::v1::ConfigureScreen>(request),
      .ack = std::move(ack),
      .claim = std::move(claim),
  };
}

boost::asio::awaitable<ViewportOutcome> handle_viewport(SessionHub& hub, std::string session_id) {
  // The pair is the streamed display, then the rate. With display 0 streamed at 60 and the
  // geometry on monitor 1, capture is asked for index 1 at 60 and the viewer is told 1.
  const std::pair<std::uint32_t, std::uint32_t> streamed =
      co_await display_state_snapshot(*hub.display_state);
  ViewportOutcome outcome = viewport_outcome(hub, streamed.second);
  if (outcome.index == streamed.first) co_return outcome;

  // Capture streams another display than the geometry's monitor, which viewer input is mapped to:
  // readers re-read the geometry, and capture goes back to that monitor.
  hub.geometry->republish();
  auto ack = runtime::make_oneshot<ConfigureAck>();
  DesktopCaptureMsg command = configure_capture_command(
      screen_conf_request(session_id, outcome.index, outcome.rate), std::move(ack.first));
  runtime::Sender<DesktopCaptureMsg> commands = hub.capture.desktop_commands;
  auto sent = co_await commands.send(std::move(command));
  // A failed send is logged only: the viewer still gets its answer, and waiting is pointless
  // because no command is on its way.
  if (!sent) {
    display_handler_log()->error("handle_viewport: failed to send ConfigureScreen: {}", "channel closed");
  } else {
    (void)co_await ack.second.recv();
  }
  co_return outcome;
}

std::expected<void, std::string> select_monitor(CaptureGeometryRecord& geometry,
                                                std::span<const desktop::Monitor> monitors,
                                                std::int32_t index) {
  // Tested before the cast, which would turn -1 into 4294967295 and report that number instead.
  if (index < 0) return std::unexpected(fmt::format("monitor index {} out of range", index));
  auto found = desktop::monitor_capture_size(monitors, static_cast<std::uint32_t>(index));
  if (!found) return std::unexpected(found.error().text());
  // Reached only once the size is known, so a refused index leaves the geometry as it was.
  geometry.select(static_cast<std::size_t>(index), found->first);
  return {};
}

}  // namespace velkor::server
