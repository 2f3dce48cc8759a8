// The SIGNALING connection of host access: short-lived credentials from the platform API, then a NATS
// connection that authenticates as this machine. Host access calls `connect_signaling` when it starts
// serving, again before the credentials expire and whenever `connection_ended` fires, and swaps the
// new client in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "compute_core/nats/nats_client.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancellation.h"

namespace velkor::compute_core {

inline constexpr std::string_view kSignalingLink = "signaling";

// The platform's answer to the credentials request. Other keys are ignored.
struct TargetSignalingCredentials {
  std::string nats_url;       // the connection's only server
  std::string nats_user_jwt;  // never logged
  std::int64_t nats_expires_at_unix_ms = 0;
  std::string compute_id;  // this machine as signaling names it

  bool operator==(const TargetSignalingCredentials&) const = default;
};

struct SignalingConnection {
  NatsClient client;
  TargetSignalingCredentials credentials;
  // Fires once the client reports the connection closed or its reconnect budget used up; the client
  // does not come back after that.
  runtime::CancellationToken connection_ended;
};

// Host access's current API access token, read once per call under host access's own lock.
using ApiTokenSource = std::function<std::string()>;

// POST "/api/compute/signaling-credentials" with the bearer token and no body.
boost::asio::awaitable<std::expected<TargetSignalingCredentials, client_core::MachineIdentityError>>
request_signaling_credentials(client_core::ApiClient api, std::string api_token);

// How connecting the SIGNALING link fails: "cannot obtain signaling credentials" with the platform's
// failure, or "cannot connect to SIGNALING NATS at {}: {}" (the server, the client's text) whole in
// the detail.
enum class SignalingConnectErrorKind {
  kNoCredentials,
  kConnectFailed,
};
std::string_view kind_text(SignalingConnectErrorKind kind);
using SignalingConnectError = common::Error<SignalingConnectErrorKind>;

// Obtains credentials and connects (one attempt, on `pool`). `reconnect` exists for tests.
boost::asio::awaitable<std::expected<SignalingConnection, SignalingConnectError>> connect_signaling(
    client_core::ApiClient api, ApiTokenSource api_token, NatsNonceSigner sign_nonce,
    runtime::BlockingPool& pool, NatsReconnectPolicy reconnect = {});

}  // namespace velkor::compute_core
