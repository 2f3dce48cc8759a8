#pragma once
// The messages between a viewer's connection and the session side: what signaling hands the
// connection's client-signaling task, and what connections tell the session controller.

#include <optional>
#include <string>
#include <variant>

#include "runtime/oneshot.h"

namespace velkor::server {

// Room of a connection's client-signal channel.
inline constexpr std::size_t kClientSignalCapacity = 4;
// Room of the session controller's command channel.
inline constexpr std::size_t kSessionCommandCapacity = 16;

namespace client_signal {
// The viewer's SDP offer as RTCSessionDescription JSON text.
struct Offer {
  std::string sdp;
};
// A remote candidate as RTCIceCandidateInit JSON text; absent or empty carries nothing.
struct RemoteIce {
  std::optional<std::string> candidate;
};
// Asks the client-signaling task to close the connection.
struct Close {};
}  // namespace client_signal

using ClientSignal = std::variant<client_signal::Offer, client_signal::RemoteIce, client_signal::Close>;

namespace session_command {
// The host's answer as RTCSessionDescription JSON text.
struct Answer {
  std::string session_id;
  std::string sdp;
};
// A local candidate as RTCIceCandidateInit JSON text; absent once gathering is complete.
struct LocalIce {
  std::string session_id;
  std::optional<std::string> candidate;
};
struct ConnectionClosed {
  std::string session_id;
};
// An end of a session decided on the host side; `answer` says whether the session existed.
struct End {
  std::string session_id;
  std::string reason;
  runtime::OneshotSender<bool> answer;
};
}  // namespace session_command

using SessionCommand = std::variant<session_command::Answer, session_command::LocalIce,
                                    session_command::ConnectionClosed, session_command::End>;

}  // namespace velkor::server
