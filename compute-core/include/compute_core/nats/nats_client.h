// A NATS connection authenticated as this machine (a user JWT and the server's nonce signed with the
// machine NKey), with the settings that CONTROL and SIGNALING share. Built on libnats.
//
// libnats runs its callbacks on its own threads. The state they use lives until the connection's
// closed callback, which libnats delivers last and exactly once for every connection it handed out,
// so destroying a client never races a callback.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "common/error.h"
#include "runtime/cancellation.h"

namespace velkor::compute_core {

// Settings of every NATS connection of the agent.
// Reconnect attempts after a loss before the client gives up (the caller then connects afresh).
inline constexpr int kNatsMaxReconnects = 15;
// Time allowed for each connection attempt.
inline constexpr std::chrono::milliseconds kNatsConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kNatsPingInterval{60'000};
// libnats takes a request's time-out with each request; requesters pass this one.
inline constexpr std::chrono::milliseconds kNatsRequestTimeout{10'000};
// Messages buffered per subscription before the client drops them as a slow consumer.
inline constexpr int kNatsSubscriptionCapacity = 65'536;
inline constexpr int kNatsReadBufferBytes = 65'535;
inline constexpr std::string_view kNatsInboxPrefix = "_INBOX";

// How the NATS client fails; the detail is the client's text (a server's or the nonce signer's when
// there is one) or the signer's own.
enum class NatsErrorKind {
  kConnectFailed,
  kSigningFailed,
};
std::string_view kind_text(NatsErrorKind kind);
using NatsError = common::Error<NatsErrorKind>;

// Signs the server's nonce with the machine NKey: the Ed25519 signature as unpadded base64url, or the
// signing failure, whose text fails that connection attempt.
using NatsNonceSigner = std::function<std::expected<std::string, NatsError>(std::string_view nonce)>;

// How a lost connection is retried. Production uses the defaults; tests shorten them.
struct NatsReconnectPolicy {
  int max_reconnects = kNatsMaxReconnects;
  std::function<std::chrono::milliseconds(int attempts)> delay;  // empty: nats_reconnect_delay
};

struct NatsConnectSettings {
  std::vector<std::string> servers;  // the only addresses configured
  std::string user_jwt;
  NatsNonceSigner sign_nonce;
  std::string link;  // "control" or "signaling", for the event log
  std::optional<runtime::CancellationToken> connection_ended;
  NatsReconnectPolicy reconnect;
};

// A connected client. Copies share the connection; the last copy closes it. Any member may be called
// from any thread.
class NatsClient {
 public:
  // The libnats connection, for publishing and subscribing; valid while this client lives.
  natsConnection* native() const;
  // The same connection for holders that outlive this client (publishers, handler tasks): it stays
  // open while any copy of the pointer lives.
  std::shared_ptr<natsConnection> shared_native() const;
  // Closes the connection (idempotent); the closed event follows on the client's thread.
  void close() const;
  bool is_closed() const;

  struct Shared;

 private:
  friend std::expected<NatsClient, NatsError> connect_nats(NatsConnectSettings settings);
  explicit NatsClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The text of a libnats failure that `status` reports, read on the thread that made the failing call:
// the library's detail (a server's or the nonce signer's text) when it left one, else the status name.
std::string nats_error_text(natsStatus status);

// Connects once (no retry of the first connection; up to the connect time-out) and answers the
// client, or the NATS client's failure. Blocks: run it on the blocking pool.
std::expected<NatsClient, NatsError> connect_nats(NatsConnectSettings settings);

}  // namespace velkor::compute_core
