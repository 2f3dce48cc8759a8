#pragma once
// The stack's events of one viewer's peer connection: local candidates go to the viewer through the
// session controller, the ICE and peer-connection states go to the connection's tasks, a failed or
// closed peer connection ends the connection, and the input channels the viewer opens are served.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "server/input_capture/input_injection.h"
#include "server/session_shared/session_signals.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// One-to-one NAT: from a local candidate's attribute text, the candidate texts to signal instead, in
// order. Empty function: no mapping (host access configures no external addresses).
using NatCandidateMapper = std::function<std::vector<std::string>(const std::string& candidate)>;

struct ConnectionEventContext {
  std::string session_id;
  // The TURN URLs of the connection's ICE servers; never their credentials.
  std::vector<std::string> turn_urls;
  NatCandidateMapper nat_one_to_one;
  runtime::Sender<SessionCommand> commands;
  // The connection's own client-signal channel.
  runtime::Sender<ClientSignal> signals;
  runtime::Sender<InputCommand> input_commands;
  runtime::WatchSender<webrtc::PeerConnectionState> peer_connection_state;
  runtime::WatchSender<bool> ice_connected;
  runtime::CancellationToken cancel;
  // The session's grant allows keyboard and mouse input.
  bool input_capability = false;
  // True once the answer has gone to the controller. The stack reports local candidates while the
  // answer is being set, and a viewer can only add a candidate once it has the answer, so candidates
  // wait for it. Empty: candidates go out as reported.
  std::optional<runtime::WatchReceiver<bool>> answer_sent;
};

class ConnectionEventHandler final : public webrtc::PeerConnectionEvents {
 public:
  explicit ConnectionEventHandler(ConnectionEventContext context);

  boost::asio::awaitable<void> on_ice_candidate(webrtc::IceCandidateInit candidate) override;
  boost::asio::awaitable<void> on_ice_connection_state_change(webrtc::IceConnectionState state) override;
  boost::asio::awaitable<void> on_ice_gathering_state_change(webrtc::IceGatheringState state) override;
  boost::asio::awaitable<void> on_peer_connection_state_change(webrtc::PeerConnectionState state) override;
  boost::asio::awaitable<void> on_data_channel(std::shared_ptr<webrtc::DataChannel> channel) override;

  const std::string& session_id() const { return context_.session_id; }
  const std::vector<std::string>& turn_urls() const { return context_.turn_urls; }
  const runtime::CancellationToken& cancel() const { return context_.cancel; }
  // A local relay candidate has been reported.
  bool relay_seen() const { return relay_seen_.load(std::memory_order_relaxed); }

 private:
  // The candidates to signal for one local candidate, in order.
  std::vector<webrtc::IceCandidateInit> candidates_to_signal(const webrtc::IceCandidateInit& local) const;
  // Waits until the answer has gone out; false when the connection ends first.
  boost::asio::awaitable<bool> answer_gone_out();

  ConnectionEventContext context_;
  std::atomic<bool> relay_seen_{false};
};

}  // namespace velkor::server
