// The accepted create reply and the ICE choice behind it. The grant's ICE servers come first: the
// platform chose them for this viewer and this session; a viewer's own list counts only without a
// grant, and the STUN fallback is used when nothing better is known.

#include "nats_signaling/session_create_reply.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "connection/connection_setup.h"
#include "desktop/monitors.h"
#include "nats_signaling/session_message_steps.h"
#include "server/auth/session_auth.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_create.h"
#include "server/request_plane/request_listener.h"
#include "server/session_hub/session_hub.h"

namespace velkor::server {

namespace {

// Reads the monitors, encoders and displays first, then waits for the ICE choice, and builds the
// reply from those local values. The chosen list is written into the session's entry before the
// reply is filled, so the start handler later reads the same servers the viewer was told about.
// The result of that hub visit is not looked at: a session that is gone still gets its reply. The
// helpers keep no state; what outlasts the call is the entry's ice_servers.
std::shared_ptr<spdlog::logger> create_reply_log() {
  return common::logger(kNatsSignalingLogTarget);
}

boost::asio::awaitable<std::vector<IceServer>> choose_create_ice_servers(
    SessionHub& hub, const session::v1::SessionCreateRequest& request, const ViewerIdentity& identity) {
  if (identity.grant) {
    // A grant ends the choice even when its list is empty. With 0 servers in the grant and 2 in
    // the request, the viewer gets the defaults, and the TURN manager is not asked.
    if (identity.grant->ice_servers.empty()) co_return default_ice_servers();
    co_return identity.grant->ice_servers;
  }
  if (request.ice_servers_size() > 0) {
    create_reply_log()->info("Using {} client-provided ICE servers (platform flow)",
                             request.ice_servers_size());
    co_return std::vector<IceServer>(request.ice_servers().begin(), request.ice_servers().end());
  }
  // The local shared_ptr keeps the manager alive while the coroutine is suspended in the call
  // below.
  const std::shared_ptr<TurnManager> turn = hub.turn_provider();
  if (!turn) {
    create_reply_log()->info("No TURN manager configured, using STUN servers only");
    co_return default_ice_servers();
  }
  const std::optional<std::string> viewer_name = identity.display_name;
  auto servers = co_await turn->ice_servers(viewer_name);
  if (!servers) {
    // A TURN failure does not fail the create request; it costs the viewer only the relay servers.
    create_reply_log()->error("Failed to get ICE servers: {}. Using STUN only.", servers.error().text());
    co_return default_ice_servers();
  }
  create_reply_log()->info("Providing {} ICE servers to client for user Some(\"{}\")", servers->size(),
                           identity.display_name);
  // The explicit move is needed because *servers is part of a local, not a local itself, and would
  // otherwise be copied.
  co_return std::move(*servers);
}

// Appends to `out` without clearing it and keeps the input order.
void put_monitors(const std::vector<desktop::Monitor>& monitors,
                  google::protobuf::RepeatedPtrField<session::v1::MonitorInfo>& out) {
  for (const desktop::Monitor& monitor : monitors) {
    session::v1::MonitorInfo& info = *out.Add();
    info.set_primary(monitor.primary);
    info.set_width(monitor.width);
    info.set_height(monitor.height);
    info.set_x(monitor.left);
    info.set_y(monitor.top);
    info.set_index(static_cast<std::int32_t>(monitor.index));
  }
}

}  // namespace

boost::asio::awaitable<session::v1::SessionCreateResponse> accepted_create_reply(
    SessionHub& hub, const session::v1::SessionCreateRequest& request, const ViewerIdentity& identity,
    std::string session_id, CreateScreenSelection selection) {
  // Without a display state the monitor and display lists are empty and the request is still
  // accepted.
  const std::vector<desktop::Monitor> monitors =
      hub.display_state ? current_monitors(*hub.display_state) : std::vector<desktop::Monitor>{};
  const std::vector<EncoderConf> encoders = encoder_candidates();
  const desktop::DisplayMap displays =
      hub.display_state ? current_displays(*hub.display_state) : desktop::DisplayMap{};
  // Used twice, copied into the entry and then into the reply, so the visit must not move from it.
  std::vector<IceServer> ice_servers = co_await choose_create_ice_servers(hub, request, identity);
  // A session deleted or swept meanwhile gets nothing.
  co_await hub.visit_session(session_id,
                             [&ice_servers](SessionEntry& entry) { entry.ice_servers = ice_servers; });

  session::v1::SessionCreateResponse reply;
  // The id can be moved only here, because the visit above still needed it.
  reply.set_session_id(std::move(session_id));
  put_display_modes(displays, *reply.mutable_displays());
  // Present even when both numbers are 0.
  auto* screen = reply.mutable_screen();
  screen->set_index(selection.index);
  screen->set_rate(selection.rate);
  reply.mutable_encoders()->Add(encoders.begin(), encoders.end());
  reply.set_encoder_index(selection.encoder_index);
  put_monitors(monitors, *reply.mutable_monitors());
  reply.set_monitor(selection.monitor);
  reply.mutable_ice_servers()->Add(ice_servers.begin(), ice_servers.end());
  reply.set_platform(std::string(kHostPlatform));
  reply.set_accepted(true);
  co_return reply;
}

}  // namespace velkor::server
