/*
 * Turns a viewer's signals into calls on its peer connection: an offer is applied and answered, a
 * remote candidate is added or buffered, a close ends the connection. run_client_signaling takes
 * the signals one after another and passes one SignalingState to the step for each, so the state
 * needs no lock. Candidates that come before the remote description wait there until handle_offer
 * drains them, and answer_sent is raised once the answer has been offered to the command channel.
 * The parse and write functions convert descriptions and candidates between JSON text and the
 * types of the stack.
 */
#include "connection/client_signaling.h"

#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "connection/bounded_wait.h"
#include "connection/viewer_commands.h"
#include "runtime/select.h"
#include "server_log.h"

namespace velkor::server {

namespace {

// Read in both directions, by sdp_type_from and sdp_type_name. A type without a row here is
// written as "Unspecified", and its name is refused when read. Names are compared exactly: "offer"
// is found, "Offer" is not.
constexpr std::array<std::pair<webrtc::SdpType, std::string_view>, 5> kSdpTypeNames{{
    {webrtc::SdpType::Offer, "offer"},
    {webrtc::SdpType::Pranswer, "pranswer"},
    {webrtc::SdpType::Answer, "answer"},
    {webrtc::SdpType::Rollback, "rollback"},
    {webrtc::SdpType::Unspecified, "Unspecified"},
}};

std::expected<webrtc::SdpType, std::string> sdp_type_from(std::string_view name) {
  for (const auto& [type, text] : kSdpTypeNames) {
    if (text == name) return type;
  }
  return std::unexpected(std::string(
      "unknown variant, expected one of `offer`, `pranswer`, `answer`, `rollback`, `Unspecified`"));
}

std::expected<webrtc::SessionDescription, std::string> description_from(const std::string& type,
                                                                        std::string sdp) {
  auto parsed_type = sdp_type_from(type);
  if (!parsed_type) return std::unexpected(std::move(parsed_type.error()));
  return webrtc::SessionDescription{*parsed_type, std::move(sdp)};
}

// A JSON null stands for an absent optional member.
nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// For log lines only: the SDP goes through mask_ice_passwords here, while
// write_session_description, which makes the text for the viewer, leaves it whole.
std::string describe(const webrtc::SessionDescription& description) {
  return fmt::format("SessionDescription {{ type: {}, sdp: {} }}", sdp_type_name(description.type),
                     quoted_for_log(mask_ice_passwords(description.sdp)));
}

std::string describe(const std::optional<std::string>& candidate) {
  return candidate ? fmt::format("Some({})", quoted_for_log(*candidate)) : std::string("None");
}

struct SignalingState {
  std::string session_id;
  runtime::CancellationToken cancel;
  std::shared_ptr<webrtc::PeerConnection> peer;
  runtime::Sender<SessionCommand> commands;
  std::shared_ptr<runtime::Clock> clock;
  runtime::WatchSender<bool> answer_sent;
  // Oldest first. Grows only while the peer has no remote description, never beyond
  // kMaxPendingCandidates, and is emptied by handle_offer.
  std::deque<webrtc::IceCandidateInit> pending_candidates;
};

SignalingState make_state(std::string session_id, runtime::CancellationToken cancel,
                          std::shared_ptr<webrtc::PeerConnection> peer,
                          runtime::Sender<SessionCommand> commands, std::shared_ptr<runtime::Clock> clock,
                          runtime::WatchSender<bool> answer_sent) {
  return SignalingState{std::move(session_id),
                        std::move(cancel),
                        std::move(peer),
                        std::move(commands),
                        std::move(clock),
                        std::move(answer_sent),
                        {}};
}

SessionCommand answer_command(const std::string& session_id, std::string answer) {
  return SessionCommand{session_command::Answer{session_id, std::move(answer)}};
}

// Closes the peer connection (its outcome and a time-out ignored) and offers ConnectionClosed.
boost::asio::awaitable<void> close_and_announce(SignalingState& state) {
  // The close is aborted when its bound passes, so the announcement follows in either case.
  // try_send does not wait for room, so a full command channel cannot hold up the teardown.
  auto closing = state.peer->close();
  (void)co_await within(*state.clock, kPeerCloseBound, std::move(closing));
  (void)state.commands.try_send(connection_closed(state.session_id));
}

// The order matters: remote description, answer, local description, buffered candidates, then the
// answer to the controller. A refused parse or a failed description step returns an error, which
// ends run_client_signaling; a candidate that cannot be added is only logged.
boost::asio::awaitable<ConnectionTaskResult> handle_offer(SignalingState& state, const std::string& text) {
  connection_log()->info("received offer from the client {}", state.session_id);
  auto offer = parse_session_description(text);
  if (!offer) co_return connection_failure(std::move(offer.error()));
  if (auto applied = co_await state.peer->set_remote_description(std::move(*offer)); !applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  auto answer = co_await state.peer->create_answer();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto applied = co_await state.peer->set_local_description(std::move(*answer)); !applied) {
    co_return std::unexpected(std::move(applied.error()));
  }
  // A candidate can be added only once a remote description is set, hence the buffer. Each entry
  // leaves the queue before the await, so one that fails is not tried again and the rest still
  // follow in order of arrival.
  if (!state.pending_candidates.empty()) {
    connection_log()->info("processing {} pre-buffered ICE candidates", state.pending_candidates.size());
    while (!state.pending_candidates.empty()) {
      auto candidate = std::move(state.pending_candidates.front());
      state.pending_candidates.pop_front();
      if (auto added = co_await state.peer->add_ice_candidate(std::move(candidate)); !added) {
        connection_log()->error("failed to add pre-buffered ICE candidate: {}", added.error().text());
      }
    }
  }
  // Read back from the peer connection, because the created answer has been moved away. Without a
  // description no answer is sent and answer_sent is left alone, yet the result is a success, so
  // the loop goes on to the next signal.
  const auto local = state.peer->local_description();
  if (!local) {
    connection_log()->error("failed to generate local_description");
    co_return ConnectionTaskResult{};
  }
  connection_log()->debug("local_description {}", describe(*local));
  // The answer is queued before answer_sent is raised; the other way round, a task waiting for the
  // flag could put a candidate into the command channel ahead of it.
  auto reply = answer_command(state.session_id, write_session_description(*local));
  // A closed controller has nobody to publish the answer to.
  (void)co_await state.commands.send(std::move(reply));
  // The local candidates held back for the answer follow it now.
  state.answer_sent.send_if_modified([](bool& sent) { return !std::exchange(sent, true); });
  co_return ConnectionTaskResult{};
}

// Returns no error: a candidate that is malformed or refused by the peer connection is logged and
// costs only itself, whereas a bad offer ends the connection.
boost::asio::awaitable<void> handle_candidate(SignalingState& state, const std::optional<std::string>& text) {
  connection_log()->info("received ICE candidate from the client {}", describe(text));
  if (!text || text->empty()) co_return;
  auto candidate = parse_ice_candidate(*text);
  if (!candidate) {
    connection_log()->error("failed to deserialize ICE candidate: {}", candidate.error());
    co_return;
  }
  if (!state.peer->remote_description()) {
    // With 64 held, the next arrival drops the front entry and is appended, so the size stays at
    // 64 and the newest survive.
    if (state.pending_candidates.size() >= kMaxPendingCandidates) {
      connection_log()->warn("ICE candidate buffer full ({} candidates), dropping oldest",
                             kMaxPendingCandidates);
      state.pending_candidates.pop_front();
    }
    state.pending_candidates.push_back(std::move(*candidate));
    co_return;
  }
  if (auto added = co_await state.peer->add_ice_candidate(std::move(*candidate)); !added) {
    connection_log()->error("failed to add ICE candidate (continuing): {}", added.error().text());
  }
}

}  // namespace

std::string_view sdp_type_name(webrtc::SdpType type) {
  for (const auto& [known, text] : kSdpTypeNames) {
    if (known == type) return text;
  }
  return "Unspecified";
}

// In both forms the type is decoded before the SDP, so when neither is a string the error is the
// type's. An unknown type name is reported last, by description_from, after the SDP has been
// decoded. The array must have exactly two elements: a third is refused, not skipped.
std::expected<webrtc::SessionDescription, std::string> parse_session_description(std::string_view text) {
  auto parsed = common::parse_json_strict(text, kMaxSignalingJson);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const auto& value = *parsed;
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected an array of type and sdp", value.size()));
    }
    auto type = common::decode_json_value<std::string>(value[0]);
    if (!type) return std::unexpected(type.error().text());
    auto sdp = common::decode_json_value<std::string>(value[1]);
    if (!sdp) return std::unexpected(sdp.error().text());
    return description_from(*type, std::move(*sdp));
  }
  auto type = common::required_field<std::string>(value, "type");
  if (!type) return std::unexpected(type.error().text());
  auto sdp = common::required_field<std::string>(value, "sdp");
  if (!sdp) return std::unexpected(sdp.error().text());
  return description_from(*type, std::move(*sdp));
}

std::string write_session_description(const webrtc::SessionDescription& description) {
  nlohmann::ordered_json out;
  out["type"] = std::string(sdp_type_name(description.type));
  out["sdp"] = description.sdp;
  return common::to_compact_json(out);
}

std::expected<webrtc::IceCandidateInit, std::string> parse_ice_candidate(std::string_view text) {
  auto parsed = common::parse_json_strict(text, kMaxSignalingJson);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const auto& value = *parsed;
  webrtc::IceCandidateInit candidate;
  auto line = common::required_field<std::string>(value, "candidate");
  if (!line) return std::unexpected(line.error().text());
  candidate.candidate = std::move(*line);
  // Two layers: the expected fails when the value is there but cannot be decoded, the optional
  // inside it is empty when the member is absent or null. Only the first is an error; the other
  // optional members below work alike.
  auto mid = common::optional_field<std::string>(value, "sdpMid");
  if (!mid) return std::unexpected(mid.error().text());
  candidate.sdp_mid = std::move(*mid);
  auto index = common::optional_field<std::uint64_t>(value, "sdpMLineIndex");
  if (!index) return std::unexpected(index.error().text());
  if (*index) {
    // Checked on the 64-bit value before narrowing: 65535 passes, while 65536 would become 0 in
    // the cast and point at the first media section.
    if (**index > 0xFFFF) return std::unexpected(std::string("invalid value: integer, expected u16"));
    candidate.sdp_mline_index = static_cast<std::uint16_t>(**index);
  }
  auto fragment = common::optional_field<std::string>(value, "usernameFragment");
  if (!fragment) return std::unexpected(fragment.error().text());
  candidate.username_fragment = std::move(*fragment);
  auto url = common::optional_field<std::string>(value, "url");
  if (!url) return std::unexpected(url.error().text());
  candidate.url = std::move(*url);
  return candidate;
}

std::string write_ice_candidate(const webrtc::IceCandidateInit& candidate) {
  nlohmann::ordered_json out;
  out["candidate"] = candidate.candidate;
  out["sdpMid"] = or_null(candidate.sdp_mid);
  out["sdpMLineIndex"] = candidate.sdp_mline_index ? nlohmann::ordered_json(*candidate.sdp_mline_index)
                                                   : nlohmann::ordered_json(nullptr);
  out["usernameFragment"] = or_null(candidate.username_fragment);
  if (candidate.url) out["url"] = *candidate.url;
  return common::to_compact_json(out);
}

// The steps are awaited inside the loop, so an offer is finished before the candidate behind it is
// looked at, and a cancellation that fires during a step is seen at the next select.
boost::asio::awaitable<ConnectionTaskResult> run_client_signaling(
    std::string session_id, runtime::CancellationToken cancel, runtime::Receiver<ClientSignal> signals,
    std::shared_ptr<webrtc::PeerConnection> peer_connection, runtime::Sender<SessionCommand> commands,
    std::shared_ptr<runtime::Clock> clock, runtime::WatchSender<bool> answer_sent) {
  auto state = make_state(std::move(session_id), std::move(cancel), std::move(peer_connection),
                          std::move(commands), std::move(clock), std::move(answer_sent));
  for (;;) {
    bool cancelled = false;
    // The outer optional tells whether the receive branch ran, the inner one whether it brought a
    // signal. The cancelled check must come first, since the outer one is still empty when the
    // token won.
    std::optional<std::optional<ClientSignal>> received;
    runtime::Select select;
    select.on(runtime::branch::cancelled(state.cancel), [&] { cancelled = true; })
        .on(runtime::branch::recv(signals),
            [&](std::optional<ClientSignal> signal) { received.emplace(std::move(signal)); });
    co_await select.run();
    if (cancelled) {
      co_await close_and_announce(state);
      co_return ConnectionTaskResult{};
    }
    // Every sender gone: nobody can reach this connection any more; it ends without a word.
    if (!*received) co_return ConnectionTaskResult{};
    auto& signal = **received;
    if (const auto* offer = std::get_if<client_signal::Offer>(&signal)) {
      auto handled = co_await handle_offer(state, offer->sdp);
      if (!handled) co_return handled;
    } else if (const auto* ice = std::get_if<client_signal::RemoteIce>(&signal)) {
      co_await handle_candidate(state, ice->candidate);
    } else {
      connection_log()->info("received close signal for session_id: {}", state.session_id);
      // Cancelled before the close is awaited, so tasks that share the token can stop at once and
      // need not wait up to kPeerCloseBound.
      state.cancel.cancel();
      co_await close_and_announce(state);
      connection_log()->info("peer closed for session_id: {}", state.session_id);
      co_return ConnectionTaskResult{};
    }
  }
}

}  // namespace velkor::server
