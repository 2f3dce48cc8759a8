// The session-message handler: decodes each message, makes sure its subject and payload name the same
// session, hands remote candidates to the session's connection (or keeps them until it exists) and
// dispatches the viewport and screen requests.

#include "server/nats_signaling/session_messages.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

#include "common/log.h"
#include "nats_signaling/session_message_steps.h"
#include "proto/debug_string.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "server/auth/session_auth.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

namespace {

// Each message is decoded, matched against its subject and dispatched by its member. The reply
// subject travels along as an optional: a step that answers empties it, and what is left at the
// end gets an empty ConfigureScreenReply. Remote candidates meet the start handler in the
// session's entry, where they go either to the connection's signal channel or to the pending list
// that registration later hands back. The reply publisher and the capability check at the end also
// serve the other steps.
std::shared_ptr<spdlog::logger> session_messages_log() {
  return common::logger(kNatsSignalingLogTarget);
}

ClientSignal remote_ice_signal(std::optional<std::string> candidate) {
  return ClientSignal{client_signal::RemoteIce{std::move(candidate)}};
}

// Keeps a missing field apart from an empty one: no field gives nullopt, an empty string stays an
// empty string, and both are passed on.
std::optional<std::string> candidate_of(const session::v1::RemoteIce& ice) {
  if (!ice.has_ice()) return std::nullopt;
  return ice.ice();
}

// Into the session's connection, or into its pending list while it has none; a candidate for an
// unknown session is dropped.
boost::asio::awaitable<void> pass_remote_ice(SessionHub& hub, const session::v1::RemoteIce& ice) {
  // Runs within the hub's visit, so the check for a connection and the append to the list see the
  // same entry. It returns the sender instead of using it, because a send can wait and belongs
  // outside the visit.
  auto route = [&ice](SessionEntry& entry) -> std::optional<runtime::Sender<ClientSignal>> {
    if (entry.connection) return entry.connection->signals;
    // Making room before the append keeps the list within the limit. With a limit of 3 and a, b, c
    // held, the arrival of d leaves b, c, d.
    if (entry.pending_ice.size() >= kPendingIceLimit) {
      session_messages_log()->warn("pending ICE candidate buffer full for session {}, dropping oldest",
                                   entry.session_id);
      entry.pending_ice.erase(entry.pending_ice.begin());
    }
    session_messages_log()->info("buffering ICE candidate for session {} (connection not ready)",
                                 entry.session_id);
    entry.pending_ice.push_back(candidate_of(ice));
    return std::nullopt;
  };
  // Two layers of optional: the outer is empty for an unknown session, the inner when the
  // candidate was buffered. Only when both are set is there a channel to send to.
  std::optional<std::optional<runtime::Sender<ClientSignal>>> routed =
      co_await hub.visit_session(ice.session_id(), route);
  if (!routed || !*routed) co_return;
  std::optional<runtime::Sender<ClientSignal>>& signals = *routed;
  ClientSignal signal = remote_ice_signal(candidate_of(ice));
  auto sent = co_await signals->send(std::move(signal));
  if (!sent) session_messages_log()->error("failed to send ICE message to connection: {}", "channel closed");
}

// The session id the member names; nothing without a member.
const std::string* named_session(const session::v1::SessionMessage& message) {
  // The pointer refers into `message`, which must outlive its use.
  switch (message.msg_case()) {
    case session::v1::SessionMessage::kConfigureScreen:
      return &message.configure_screen().session_id();
    case session::v1::SessionMessage::kIce:
      return &message.ice().session_id();
    case session::v1::SessionMessage::kSetViewport:
      return &message.set_viewport().session_id();
    case session::v1::SessionMessage::MSG_NOT_SET:
      break;
  }
  return nullptr;
}

boost::asio::awaitable<void> handle_one_session_message(std::shared_ptr<SessionHub> hub,
                                                        SignalingPublisher publisher,
                                                        SignalingMessage message) {
  auto decoded = proto::decode_session_message(message.payload);
  if (!decoded) {
    session_messages_log()->error("Failed to decode session message (skipping): {}", decoded.error().text());
    co_return;
  }
  session_messages_log()->info("SessionMessage: {}", proto::debug_string(*decoded));
  const std::string* session_id = named_session(*decoded);
  // A message without a member ends here unacknowledged, even if it came with a reply subject; so
  // do one that cannot be decoded and one whose subject does not match.
  if (session_id == nullptr) co_return;
  if (!check_subject_identity(message.subject, *session_id, "msg")) co_return;

  std::optional<std::string> reply = std::move(message.reply_subject);
  switch (decoded->msg_case()) {
    case session::v1::SessionMessage::kIce:
      co_await pass_remote_ice(*hub, decoded->ice());
      break;
    case session::v1::SessionMessage::kSetViewport: {
      // A plain move would leave `reply` engaged with a moved-from string, and the check at the
      // end would then publish a second reply. The exchange really empties it.
      std::optional<std::string> taken = std::exchange(reply, std::nullopt);
      co_await handle_set_viewport(hub, publisher, decoded->set_viewport(), std::move(taken));
      break;
    }
    case session::v1::SessionMessage::kConfigureScreen:
      // Passed by reference, so the step itself decides whether to take the subject; for an
      // unknown session it stays here and gets the empty reply.
      co_await handle_configure_screen(hub, publisher, decoded->configure_screen(), reply);
      break;
    case session::v1::SessionMessage::MSG_NOT_SET:
      break;
  }
  // Remote candidates always get here with their reply subject intact, whether they were sent,
  // buffered or dropped.
  if (reply) {
    const session::v1::ConfigureScreenReply empty;
    publish_session_message_reply(publisher.client, *reply, empty, "failed to send NATS reply: {}");
  }
}

}  // namespace

void publish_session_message_reply(const SharedNatsConnection& client, const std::string& subject,
                                   const google::protobuf::MessageLite& reply,
                                   std::string_view failure_format) {
  // The format text is known only at run time, so fmt cannot check it while compiling; a malformed
  // one would throw here, and only when a publish fails.
  if (auto sent = publish_signaling(client, subject, proto::encode(reply)); !sent) {
    session_messages_log()->error(fmt::runtime(failure_format), sent.error().text());
  }
}

bool session_grants_capability(const SessionEntry& entry, std::string_view capability) {
  // A missing identity or grant means refusal, so a capability has to be named to be had.
  if (!entry.identity || !entry.identity->grant) return false;
  const auto& granted = entry.identity->grant->capabilities;
  return std::find(granted.begin(), granted.end(), capability) != granted.end();
}

boost::asio::awaitable<SignalingHandlerResult> handle_session_messages(std::shared_ptr<SessionHub> hub,
                                                                       runtime::CancellationToken cancel) {
  const SignalingPublisher publisher = hub->publisher_snapshot();
  // Client and target come from one snapshot, so the messages of this run are received and
  // answered through the same client. The arguments are passed by value into the coroutine, which
  // therefore does not depend on the lambda's captures while suspended.
  auto step = [hub, publisher](SignalingMessage message) {
    return handle_one_session_message(hub, publisher, std::move(message));
  };
  co_return co_await serve_signaling_subject(publisher.client,
                                             fmt::format("session.*.msg.{}", publisher.target),
                                             "session.*.msg", std::move(cancel), step);
}

}  // namespace velkor::server
