#pragma once
// The one place where a viewer's offer and remote candidates reach its peer connection and where the
// host's answer is made; and the W3C JSON dictionaries they travel in.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/log_masking.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "server/connection/viewer_connection.h"
#include "server/session_shared/session_signals.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// Longest description or candidate text read; an SDP offer takes a few kilobytes.
inline constexpr std::size_t kMaxSignalingJson = 1024 * 1024;
// Remote candidates kept while no offer has been applied; the oldest go first.
inline constexpr std::size_t kMaxPendingCandidates = 64;

// The SDP type's name in RTCSessionDescription ("offer", ..., "Unspecified").
std::string_view sdp_type_name(webrtc::SdpType type);

// An RTCSessionDescription: an object with "type" and "sdp" (other keys skipped), or the array
// [type, sdp]; a repeated key, a missing key or an unknown type is refused.
std::expected<webrtc::SessionDescription, std::string> parse_session_description(std::string_view text);
// Compact, "type" first.
std::string write_session_description(const webrtc::SessionDescription& description);

// An RTCIceCandidateInit: "candidate" required; "sdpMid", "sdpMLineIndex" (0 to 65535),
// "usernameFragment" and "url" optional, null meaning absent; other keys skipped.
std::expected<webrtc::IceCandidateInit, std::string> parse_ice_candidate(std::string_view text);
// Compact, in the order candidate, sdpMid, sdpMLineIndex, usernameFragment (absent ones as null),
// then url only when present.
std::string write_ice_candidate(const webrtc::IceCandidateInit& candidate);

// Runs until the token fires (closes the peer connection, at most kPeerCloseBound, and offers
// ConnectionClosed), a Close signal arrives (the same, cancelling the token first), every signal
// sender is gone (success, nothing more) or an offer step fails (that error).
boost::asio::awaitable<ConnectionTaskResult> run_client_signaling(
    std::string session_id, runtime::CancellationToken cancel, runtime::Receiver<ClientSignal> signals,
    std::shared_ptr<webrtc::PeerConnection> peer_connection, runtime::Sender<SessionCommand> commands,
    std::shared_ptr<runtime::Clock> clock, runtime::WatchSender<bool> answer_sent);

}  // namespace velkor::server
