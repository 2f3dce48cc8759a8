// The CONTROL connection of the compute daemon: the NATS connection through which an enrolled Compute
// stays present on the platform (its heartbeats) and hears the command subject, whose messages make
// the connection epoch run a runtime sync. The daemon opens one per connection epoch from the epoch's
// credential bundle and owns it until the epoch ends; the heartbeat and the epoch loop borrow it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/nkeys.h"
#include "compute_core/identity/credential_bundle.h"
#include "compute_core/nats/nats_client.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace velkor::compute_core {

inline constexpr std::string_view kControlLink = "control";
// Command messages held for the epoch loop. A command only asks for a runtime sync, and the loop takes
// every waiting one before its single pass, so one arriving while this many wait adds nothing.
inline constexpr std::size_t kControlCommandBacklog = 1024;
// The first wait between failed connection attempts, and the longest.
inline constexpr std::chrono::seconds kControlFirstBackoff{1};
inline constexpr std::chrono::seconds kControlMaxBackoff{60};

// One message on the command subject. Its payload is never read: any message asks for a sync.
struct ControlCommand {
  std::size_t payload_bytes = 0;
};

// What the connection copies from the bundle it was made with; a later bundle changes none of it.
struct ControlIdentity {
  std::string org_id;
  std::string compute_id;
  std::string session_id;
  std::string public_nkey;
  std::uint64_t connection_epoch = 0;
};

// A connected, subscribed CONTROL client. Move-only; destroying it ends the command subscription (the
// client itself closes with its last copy). The heartbeat and the epoch loop may use it from different
// tasks at once: publishing and the sequences are thread-safe, the command stream belongs to the loop.
class ControlConnection {
 public:
  ControlConnection(ControlConnection&&) noexcept;
  ControlConnection& operator=(ControlConnection&&) noexcept;
  ~ControlConnection();

  const NatsClient& client() const;
  const ControlIdentity& identity() const;

  // The messages of the command subject, in arrival order. The stream ends once the client has closed
  // for good (its reconnect budget spent, or close()); it survives reconnects within the budget.
  runtime::Receiver<ControlCommand>& commands();

  // Increments the connection's presence (health) sequence and answers the new value: 1 first.
  std::uint64_t next_presence_sequence();
  std::uint64_t next_health_sequence();

  // Closes the client; the command stream then ends. Idempotent.
  void close();

  // Where publish_control_message runs its flush. Outlives the connection.
  runtime::BlockingPool& blocking() const;

  struct Parts;
  explicit ControlConnection(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

// How a step of the CONTROL link fails; the detail says why (for a publish, the NATS client's text).
enum class ControlErrorKind {
  kUnusableSubjectToken,
  kPublishFailed,
};
std::string_view kind_text(ControlErrorKind kind);
using ControlError = common::Error<ControlErrorKind>;

// "org.{org}.compute.{compute}.command".
std::string control_command_subject(std::string_view org_id, std::string_view compute_id);

// Refuses an id that cannot be one token of a NATS subject: empty, or holding ".", "*", ">", white
// space or a control character (which would split, widen or cut the subject). `member` names the
// bundle's member in the refusal.
std::expected<void, ControlError> check_subject_token(std::string_view member, std::string_view value);

// Signs the server's nonce with the machine key; the signer shares the key for the client's life.
NatsNonceSigner control_nonce_signer(std::shared_ptr<const common::NKeyPair> key);

// Called on every contact with the platform (a CONTROL connection made, a heartbeat published): the
// daemon's `set_reachable`.
using ContactSink = std::function<void()>;

// How the connection is opened and used, beyond the bundle.
struct ControlConnectSettings {
  runtime::BlockingPool* pool = nullptr;  // connects and flushes run here
  std::shared_ptr<runtime::Clock> clock;  // measures the waits between attempts
  ContactSink on_contact;                 // may be empty
  NatsReconnectPolicy reconnect;          // production keeps the defaults; tests shorten them
};

// One failed attempt of open_control. `refused` marks a bundle that can never work for CONTROL.
struct ControlAttemptError {
  bool refused = false;
  std::string text;
};

// One attempt, blocking (run it on the blocking pool): checks the bundle (servers present and each a
// NATS server URL, ids usable in a subject), connects with the CONTROL settings and subscribes to the
// command subject. Refusals: "credential bundle listed no NATS servers", "invalid NATS server URL: {}"
// and the id refusals of check_subject_token; other failures carry the NATS client's text.
std::expected<ControlConnection, ControlAttemptError> open_control(const CredentialBundle& bundle,
                                                                   NatsNonceSigner sign_nonce,
                                                                   runtime::BlockingPool& pool,
                                                                   NatsReconnectPolicy reconnect = {});

// The outcome of connect_control: connected; expired (the deadline came before any attempt
// succeeded); or refused, with the text that ends the daemon.
struct ControlExpired {};
struct ControlRefused {
  std::string error;
};
using ControlConnectOutcome = std::variant<ControlConnection, ControlExpired, ControlRefused>;

// Attempts until one succeeds, the bundle is refused, or the next back-off (1 s, doubling to 60 s)
// would reach `deadline`; each failed attempt logs WARN "CONTROL connection failed; retrying" {error}.
// Success calls `on_contact`. Never looks at cancellation itself; a caller that races it against a
// token stops waiting at once (an attempt in flight then ends on its own and its client is closed).
boost::asio::awaitable<ControlConnectOutcome> connect_control(runtime::Clock::time_point deadline,
                                                              CredentialBundle bundle,
                                                              NatsNonceSigner sign_nonce,
                                                              ControlConnectSettings settings);

// Publishes `payload` on `subject` and flushes, answering the NATS client's failure. The flush
// waits at most the client's request time-out (10 s); a caller that needs less races it (see
// publish_disconnect_presence) and stops waiting at once.
boost::asio::awaitable<std::expected<void, ControlError>> publish_control_message(
    const ControlConnection& connection, std::string subject, std::string payload);

}  // namespace velkor::compute_core
