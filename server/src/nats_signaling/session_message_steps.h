#pragma once
// The steps of the session-message handler by message kind. Each runs inside the handler's task; a
// step that answers the viewer takes the reply subject (it is handed in by value), so the handler's
// empty acknowledgement goes only to what no step answered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/capture_geometry.h"
#include "proto/messages.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/session_hub/session_hub.h"

namespace google::protobuf {
class MessageLite;
}

namespace velkor::server {

// Publishes `reply` on `subject`; a failure is logged at error level with `failure_format` (one "{}",
// the client's error text) and the handler goes on.
void publish_session_message_reply(const SharedNatsConnection& client, const std::string& subject,
                                   const google::protobuf::MessageLite& reply,
                                   std::string_view failure_format);

// Desktop capture's answer to a forwarded configuration by `deadline`: its acknowledgement (`ack`
// set), the channel closed without one, or nothing yet.
struct CaptureAckOutcome {
  enum class Kind { kAcknowledged, kDropped, kTimedOut };
  Kind kind = Kind::kTimedOut;
  std::optional<ConfigureAck> ack;
};
boost::asio::awaitable<CaptureAckOutcome> await_capture_ack(runtime::Clock& clock,
                                                            runtime::Clock::time_point deadline,
                                                            runtime::OneshotReceiver<ConfigureAck>& acked);

// The displays as the viewer's replies carry them (the create reply's and the viewport reply's
// `displays`), each with its size and frame-rate tiers.
void put_display_modes(const desktop::DisplayMap& displays,
                       google::protobuf::Map<std::uint32_t, session::v1::DisplayModes>& out);

// Whether the session's grant names `capability` exactly; a session without grant details has none.
bool session_grants_capability(const SessionEntry& entry, std::string_view capability);

// SetViewport: answers with the displays and the streamed display, and brings capture and the screen
// state in line with the capture geometry.
boost::asio::awaitable<void> handle_set_viewport(std::shared_ptr<SessionHub> hub,
                                                 SignalingPublisher publisher,
                                                 session::v1::SetViewport viewport,
                                                 std::optional<std::string> reply);

// ConfigureScreen for a known session; nothing (and `reply` stays with the caller) for an unknown one.
boost::asio::awaitable<void> handle_configure_screen(std::shared_ptr<SessionHub> hub,
                                                     SignalingPublisher publisher,
                                                     session::v1::ConfigureScreen request,
                                                     std::optional<std::string>& reply);

// An encoder change of a known session: admitted or refused here, carried out by a task of its own.
boost::asio::awaitable<void> handle_encoder_change(std::shared_ptr<SessionHub> hub,
                                                   SignalingPublisher publisher, std::string session_id,
                                                   remote_desktop::v1::EncoderConf conf,
                                                   std::optional<std::string> reply);

}  // namespace velkor::server
