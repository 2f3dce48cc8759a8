#pragma once
// The session create handler against a real nats-server: a hub with the authenticator the test
// chooses, a consent gate the test answers, a screen state and displays the test chooses, and a
// viewer that asks with libnats requests (an inbox reply subject) or publishes without one.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "nats_signaling/session_messages_rig.h"
#include "server/nats_signaling/session_create.h"
#include "server/session_hub/consent_gate.h"

namespace velkor::server::create_testing {

namespace st = session_testing;

inline std::string create_subject() {
  return "session.create." + std::string(st::kRigTarget);
}

// Answers consent questions as the test says: with a standing answer at once, or else one held
// question at a time when the test answers it. Counts the questions asked and withdrawn.
class ScriptedConsent final : public ConsentGate {
 public:
  ScriptedConsent() {
    auto [tx, rx] = runtime::make_channel<ConsentDecision>(8);
    answers_tx_.emplace(std::move(tx));
    answers_rx_.emplace(std::move(rx));
  }

  boost::asio::awaitable<ConsentDecision> request(std::string session_id,
                                                  std::shared_ptr<const ViewerIdentity> identity) override {
    const std::optional<ConsentDecision> standing = record(std::move(session_id), std::move(identity));
    if (standing) co_return *standing;
    WithdrawOnUnwind held(*this);
    const std::optional<ConsentDecision> answer = co_await answers_rx_->recv();
    held.answered = true;
    co_return answer.value_or(ConsentDecision::kTimedOut);
  }

  // Every later question gets `decision` at once; nothing: questions wait for answer().
  void answer_every(std::optional<ConsentDecision> decision) {
    std::lock_guard lock(mu_);
    standing_ = decision;
  }
  // Answers the question that waits (or the next one).
  void answer(ConsentDecision decision) { EXPECT_TRUE(answers_tx_->try_send(decision)); }

  struct Question {
    std::string session_id;
    std::shared_ptr<const ViewerIdentity> identity;
  };
  std::vector<Question> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::size_t withdrawn() const {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }

 private:
  struct WithdrawOnUnwind {
    explicit WithdrawOnUnwind(ScriptedConsent& owner) : gate(owner) {}
    ~WithdrawOnUnwind() {
      if (answered) return;
      std::lock_guard lock(gate.mu_);
      ++gate.withdrawn_;
    }
    ScriptedConsent& gate;
    bool answered = false;
  };

  std::optional<ConsentDecision> record(std::string session_id,
                                        std::shared_ptr<const ViewerIdentity> identity) {
    std::lock_guard lock(mu_);
    asked_.push_back(Question{std::move(session_id), std::move(identity)});
    return standing_;
  }

  mutable std::mutex mu_;
  std::optional<ConsentDecision> standing_ = ConsentDecision::kAllowed;
  std::vector<Question> asked_;
  std::size_t withdrawn_ = 0;
  std::optional<runtime::Sender<ConsentDecision>> answers_tx_;
  std::optional<runtime::Receiver<ConsentDecision>> answers_rx_;
};

// A copy of a session's record, without its connection.
inline SessionEntry create_rig_entry_copy(const SessionEntry& entry) {
  return SessionEntry{
      .session_id = entry.session_id,
      .pending_ice = entry.pending_ice,
      .ice_servers = entry.ice_servers,
      .viewer_name = entry.viewer_name,
      .identity = entry.identity,
      .created_at = entry.created_at,
      .disconnected_at = entry.disconnected_at,
      .cancel = entry.cancel,
      .connection = std::nullopt,
  };
}

// The messages rig's hub (screen state, displays side by side, default rate 60) with an
// authenticator and the scripted consent gate, serving the create handler.
class CreateRig : public messages_testing::MessagesRig {
 public:
  // `wall_clock` times the sessions and the grants; `authenticator` may be null.
  CreateRig(std::shared_ptr<runtime::ManualClock> wall_clock,
            std::shared_ptr<SessionAuthenticator> authenticator) {
    clock = std::move(wall_clock);
    hub = std::make_shared<SessionHub>(SessionHubParts{
        .shutdown = shutdown,
        .authenticator = std::move(authenticator),
        .consent = consent,
        .capture = hub->capture,
        .geometry = geometry,
        .screen_state = screen,
        .display_state = display,
        .publisher = SignalingPublisher{host, std::string(st::kRigTarget)},
        .clock = clock,
    });
  }

  // Starts the handler and waits until its subscription has reached the server (an empty request
  // is answered with a refusal).
  void serve_create() {
    handler = start(handle_session_create(hub, handler_cancel));
    EXPECT_TRUE(viewer->wait_until_served(create_subject(), {}));
  }

  // A libnats request on the create subject: the reply's payload, or nothing within `bound`.
  std::optional<std::vector<std::uint8_t>> request(const std::vector<std::uint8_t>& payload,
                                                   std::chrono::milliseconds bound = st::kRigWait) {
    natsMsg* reply = nullptr;
    const natsStatus status =
        natsConnection_Request(&reply, viewer->connection(), create_subject().c_str(), payload.data(),
                               static_cast<int>(payload.size()), bound.count());
    if (status != NATS_OK) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(reply));
    std::vector<std::uint8_t> out(data, data + natsMsg_GetDataLength(reply));
    natsMsg_Destroy(reply);
    return out;
  }

  // The request asked on a thread of its own, for requests the test must act on while they wait.
  std::future<std::optional<std::vector<std::uint8_t>>> request_async(std::vector<std::uint8_t> payload) {
    return std::async(std::launch::async, [this, payload = std::move(payload)] { return request(payload); });
  }

  std::optional<SessionEntry> session(const std::string& id) {
    return run([](std::shared_ptr<SessionHub> h,
                  std::string key) -> boost::asio::awaitable<std::optional<SessionEntry>> {
      co_return co_await h->visit_session(
          key, [](const SessionEntry& found) { return create_rig_entry_copy(found); });
    }(hub, id));
  }

  // What the rig's display state answers while no viewer chose a rate.
  static constexpr std::uint32_t kRigDefaultRate = 60;

  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
};

inline session::v1::SessionCreateResponse decode_create_reply(const std::vector<std::uint8_t>& payload) {
  session::v1::SessionCreateResponse decoded;
  EXPECT_TRUE(decoded.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
  return decoded;
}

// The refusal as it travels: field 9 with the text, then field 10 with the code.
inline std::vector<std::uint8_t> refusal_bytes(std::string_view text, std::uint8_t code) {
  std::vector<std::uint8_t> bytes{0x4a, static_cast<std::uint8_t>(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0x50);
  bytes.push_back(code);
  return bytes;
}

}  // namespace velkor::server::create_testing
