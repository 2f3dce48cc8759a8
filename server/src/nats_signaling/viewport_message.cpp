// A viewer's SetViewport: validated, answered with the displays and the streamed display, and on the
// way the screen state and every viewer's display channel follow what capture streams. The
// viewport's size is not otherwise used: capture never follows a viewer's viewport.

#include <cstdint>
#include <utility>

#include "common/log.h"
#include "display_handler/display_handler.h"
#include "nats_signaling/session_message_steps.h"
#include "server/display_state/display_state_shared.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> viewport_message_log() {
  return common::logger(kNatsSignalingLogTarget);
}

session::v1::ViewportReply viewport_reply(const ViewportOutcome& outcome) {
  session::v1::ViewportReply reply;
  // Present even when both numbers are 0.
  auto* screen = reply.mutable_screen();
  screen->set_index(outcome.index);
  screen->set_rate(outcome.rate);
  put_display_modes(outcome.displays, *reply.mutable_displays());
  return reply;
}

boost::asio::awaitable<bool> session_known(SessionHub& hub, const std::string& session_id) {
  co_return co_await hub.has_session(session_id);
}

}  // namespace

void put_display_modes(const desktop::DisplayMap& displays,
                       google::protobuf::Map<std::uint32_t, session::v1::DisplayModes>& out) {
  for (const auto& [index, info] : displays) {
    session::v1::DisplayModes& modes = out[index];
    modes.set_width(static_cast<std::uint32_t>(info.width));
    modes.set_height(static_cast<std::uint32_t>(info.height));
    for (const auto& [tier, rate] : info.rates) (*modes.mutable_framerates())[tier] = rate;
  }
}

boost::asio::awaitable<void> handle_set_viewport(std::shared_ptr<SessionHub> hub,
                                                 SignalingPublisher publisher,
                                                 session::v1::SetViewport viewport,
                                                 std::optional<std::string> reply) {
  // Viewers send these as unsigned numbers; a negative size arrives as its low 32 bits.
  const auto width = static_cast<std::int32_t>(viewport.width());
  const auto height = static_cast<std::int32_t>(viewport.height());
  if (width <= 0 || height <= 0) {
    viewport_message_log()->error("SetViewport: invalid dimensions {}x{}", width, height);
    co_return;
  }
  if (!co_await session_known(*hub, viewport.session_id())) {
    viewport_message_log()->error("SetViewport: unknown session {}", viewport.session_id());
    co_return;
  }
  const ViewportOutcome outcome = co_await handle_viewport(*hub, viewport.session_id());
  {
    auto screen = co_await hub->screen_state->lock();
    screen->index = outcome.index;
    screen->rate = outcome.rate;
  }
  co_await current_display_state(*hub->display_state);
  if (reply) {
    const session::v1::ViewportReply answer = viewport_reply(outcome);
    publish_session_message_reply(publisher.client, *reply, answer, "SetViewport: failed to send reply: {}");
  }
}

}  // namespace velkor::server
