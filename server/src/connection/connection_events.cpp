/*
 * Reacts to the events of one viewer's peer connection and passes them on: local candidates and
 * the end of gathering become LocalIce commands, connection states go into watches, and a
 * peer-opened input channel gets a task of its own. Both kinds of LocalIce wait until the answer
 * has gone out. A failed or closed peer connection cancels the connection's token, releases the
 * viewer's input if it had that capability, and offers a close signal.
 */
#include "connection/connection_events.h"

#include "connection/nat_mapping.h"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/text.h"
#include "connection/client_signaling.h"
#include "connection/connection_channels.h"
#include "connection/input_channel.h"
#include "connection/viewer_commands.h"
#include "runtime/spawn.h"
#include "server/connection/viewer_connection.h"
#include "server_log.h"

namespace velkor::server {

namespace {

std::string describe_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted_for_log(*value)) : std::string("None");
}

std::string describe(const webrtc::IceCandidateInit& candidate) {
  return fmt::format(
      "IceCandidateInit {{ candidate: {}, sdp_mid: {}, sdp_mline_index: {}, username_fragment: {}, url: {} "
      "}}",
      quoted_for_log(candidate.candidate), describe_optional(candidate.sdp_mid),
      candidate.sdp_mline_index ? fmt::format("Some({})", *candidate.sdp_mline_index) : std::string("None"),
      describe_optional(candidate.username_fragment), describe_optional(candidate.url));
}

// An empty candidate marks the end of candidates; on_ice_gathering_state_change sends it that way.
SessionCommand local_ice(const std::string& session_id, std::optional<std::string> candidate) {
  return SessionCommand{session_command::LocalIce{session_id, std::move(candidate)}};
}

}  // namespace

ConnectionEventHandler::ConnectionEventHandler(ConnectionEventContext context)
    : context_(std::move(context)) {}

std::vector<webrtc::IceCandidateInit> ConnectionEventHandler::candidates_to_signal(
    const webrtc::IceCandidateInit& local) const {
  if (!context_.nat_one_to_one) return {local};
  // One-to-one NAT mapping: the mapper decides which candidates stand for the local one.
  auto texts = context_.nat_one_to_one(local.candidate);
  // The result is never empty: when the mapper yields no text, the local candidate is signalled as
  // it is.
  if (texts.empty()) return {local};
  std::vector<webrtc::IceCandidateInit> chosen;
  chosen.reserve(texts.size());
  for (auto& text : texts) {
    // Only the candidate text is replaced; sdp_mid, sdp_mline_index and the rest are copied from
    // the local one. Two texts from the mapper thus give two candidates for the same media
    // section.
    auto candidate = local;
    candidate.candidate = std::move(text);
    chosen.push_back(std::move(candidate));
  }
  return chosen;
}

// True at once when no watch was given. False means that the token fired or the watch's sender
// went away before the answer was sent, and the callers then send nothing.
boost::asio::awaitable<bool> ConnectionEventHandler::answer_gone_out() {
  if (!context_.answer_sent) co_return true;
  co_return co_await channel_detail::wait_for_flag(*context_.answer_sent, context_.cancel);
}

boost::asio::awaitable<void> ConnectionEventHandler::on_ice_candidate(webrtc::IceCandidateInit candidate) {
  connection_log()->info("local candidate: {}", describe(candidate));
  if (!co_await answer_gone_out()) co_return;
  const auto local = parse_candidate_attribute(candidate.candidate);
  // Judged on the stack's own candidate, before mapping, and only after the wait: a candidate
  // dropped because the answer never went out does not set the flag.
  if (local && local->type == "relay") relay_seen_.store(true, std::memory_order_relaxed);
  const auto chosen = candidates_to_signal(candidate);
  for (const auto& signalled : chosen) {
    const auto address = parse_candidate_attribute(signalled.candidate);
    // Either text may fail to parse; that only skips this log line, and the candidate is sent all
    // the same.
    if (address && local && address->address != local->address) {
      connection_log()->info("advertising mapped candidate: {} {}:{}", address->type, address->address,
                             address->port);
    }
    auto command = local_ice(context_.session_id, write_ice_candidate(signalled));
    if (!co_await context_.commands.send(std::move(command))) {
      connection_log()->error("failed to send ICE candidate: {}", "channel closed");
    }
  }
}

boost::asio::awaitable<void> ConnectionEventHandler::on_ice_gathering_state_change(
    webrtc::IceGatheringState state) {
  if (state != webrtc::IceGatheringState::Complete) co_return;
  connection_log()->info("local candidate gathering complete");
  if (!co_await answer_gone_out()) co_return;
  auto command = local_ice(context_.session_id, std::nullopt);
  if (!co_await context_.commands.send(std::move(command))) {
    connection_log()->error("failed to send end-of-candidates signal: {}", "channel closed");
  }
}

boost::asio::awaitable<void> ConnectionEventHandler::on_ice_connection_state_change(
    webrtc::IceConnectionState state) {
  connection_log()->info("Connection State has changed {}", webrtc::to_string(state));
  // The stack may report completed without passing through connected; both mean media can flow.
  if (state == webrtc::IceConnectionState::Connected || state == webrtc::IceConnectionState::Completed) {
    // Raised here and not lowered again. The callback returns true only for the change from false
    // to true, so Completed after Connected does not notify the waiters a second time.
    context_.ice_connected.send_if_modified([](bool& connected) { return !std::exchange(connected, true); });
  }
  co_return;
}

boost::asio::awaitable<void> ConnectionEventHandler::on_peer_connection_state_change(
    webrtc::PeerConnectionState state) {
  connection_log()->info("peer connection state has changed: {}", webrtc::to_string(state));
  // Stored before the cancellation below, so a task woken by the token already finds the new
  // state. A repeated state makes the callback return false and notifies nobody.
  context_.peer_connection_state.send_if_modified(
      [state](webrtc::PeerConnectionState& current) { return std::exchange(current, state) != state; });
  if (state != webrtc::PeerConnectionState::Failed && state != webrtc::PeerConnectionState::Closed) co_return;
  connection_log()->info("peer connection has gone to {}, cancelling connection scope",
                         webrtc::to_string(state));
  context_.cancel.cancel();
  // Without the capability, on_data_channel starts no input task, so there is nothing to release.
  if (context_.input_capability) {
    // Keys and buttons this viewer holds down would otherwise stay pressed on the host.
    if (!co_await context_.input_commands.send(release_all_input())) {
      connection_log()->debug("input capture already gone, nothing to release: {}", "channel closed");
    }
  }
  // try_send does not wait for room. The token is cancelled by now, so a close signal that finds
  // the queue full or closed is only logged.
  auto offered = context_.signals.try_send(close_signal());
  if (!offered) {
    const bool full = offered.error().kind == runtime::TrySendError<ClientSignal>::Kind::kFull;
    connection_log()->debug("connection channel already closed: {}",
                            full ? "channel full" : "channel closed");
  }
}

boost::asio::awaitable<void> ConnectionEventHandler::on_data_channel(
    std::shared_ptr<webrtc::DataChannel> channel) {
  auto label = co_await channel->label();
  if (!label) {
    connection_log()->error("failed to read label of peer-opened data channel: {}", label.error().text());
    co_return;
  }
  const auto id = channel_id_text(channel->id());
  connection_log()->info("peer opened data channel {}-{}", *label, id);
  if (!is_input_channel_label(*label)) co_return;
  // Checked before the channel gets a reader, so a viewer without the capability has no task here
  // that forwards its input.
  if (!context_.input_capability) {
    connection_log()->info("ignoring input channel {}-{}: session capability grant does not include input",
                           *label, id);
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto forwarding = run_input_channel(std::move(channel), context_.cancel, context_.input_commands);
  // Detached: the channel's task lives until the channel closes or the connection ends.
  runtime::spawn_detached(executor, std::move(forwarding));
}

}  // namespace velkor::server
