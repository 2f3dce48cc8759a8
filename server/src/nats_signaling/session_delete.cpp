// The session delete handler: a viewer ends its own session. The end goes to host access as a
// lifecycle event and is answered on the request's reply subject; it is not announced on the
// session's ended subject, which is for ends decided by the host side.

#include <fmt/format.h>

#include "common/log.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "server/nats_signaling/session_delete.h"
#include "server/session_hub/session_hub.h"
#include "server_log.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::server {

namespace {

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

boost::asio::awaitable<void> delete_session(std::shared_ptr<SessionHub> hub, SharedNatsConnection client,
                                            SignalingMessage message) {
  auto request = proto::decode_session_delete_request(message.payload);
  if (!request) {
    nats_signaling_log()->error("Failed to decode session delete request (skipping): {}",
                                request.error().text());
    co_return;
  }
  const std::string& session_id = request->session_id();
  if (!check_subject_identity(message.subject, session_id, "delete")) co_return;
  std::optional<SessionEntry> removed = co_await hub->remove_session(session_id);
  if (removed) {
    hub->emit_lifecycle_event(removed->session_id, SessionLifecycleKind::kEnded, "viewer delete",
                              std::nullopt);
    co_await hub->close_session_connection(*removed);
    nats_signaling_log()->info("user '{}' disconnected", optional_debug(removed->viewer_name));
  }
  if (message.reply_subject) {
    session::v1::SessionAck reply;
    reply.set_session_id(session_id);
    publish_signaling_reply(client, *message.reply_subject, proto::encode(reply), "session delete reply");
  }
}

}  // namespace

boost::asio::awaitable<SignalingHandlerResult> handle_session_delete(std::shared_ptr<SessionHub> hub,
                                                                     runtime::CancellationToken cancel) {
  const SignalingPublisher publisher = hub->publisher_snapshot();
  SharedNatsConnection client = publisher.client;
  auto step = [hub, client](SignalingMessage message) {
    return delete_session(hub, client, std::move(message));
  };
  co_return co_await serve_signaling_subject(client, fmt::format("session.*.delete.{}", publisher.target),
                                             "session.delete", std::move(cancel), step);
}

}  // namespace velkor::server
