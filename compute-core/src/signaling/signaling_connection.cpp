/*
 * Obtains expiring signaling credentials from the platform over HTTP and opens a NATS connection
 * with them. connect_signaling drives the sequence: it takes an API token from its source, posts
 * for the credentials, decodes the reply, then connects on the blocking pool so that the calling
 * coroutine's thread is not held. A failure at either stage comes back as an error whose kind
 * tells the two stages apart.
 */
#include "compute_core/signaling/signaling_connection.h"

#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"

namespace velkor::compute_core {

namespace {

constexpr std::string_view kCredentialsPath = "/api/compute/signaling-credentials";

// Reads the four fields in turn and stops at the first one that cannot be read, so a partly filled
// result never reaches the caller.
std::expected<TargetSignalingCredentials, std::string> decode_credentials(const nlohmann::json& json) {
  TargetSignalingCredentials out;
  auto url = common::required_field<std::string>(json, "natsUrl");
  if (!url) return std::unexpected(url.error().text());
  auto jwt = common::required_field<std::string>(json, "natsUserJwt");
  if (!jwt) return std::unexpected(jwt.error().text());
  auto expires = common::required_field<std::int64_t>(json, "natsExpiresAtUnixMs");
  if (!expires) return std::unexpected(expires.error().text());
  auto compute_id = common::required_field<std::string>(json, "computeId");
  if (!compute_id) return std::unexpected(compute_id.error().text());
  out.nats_url = std::move(*url);
  out.nats_user_jwt = std::move(*jwt);
  out.nats_expires_at_unix_ms = *expires;
  out.compute_id = std::move(*compute_id);
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<TargetSignalingCredentials, client_core::MachineIdentityError>>
request_signaling_credentials(client_core::ApiClient api, std::string api_token) {
  client_core::PlatformCall call{"POST", std::string(kCredentialsPath), std::move(api_token), std::nullopt};
  co_return co_await client_core::platform_request(std::move(api), std::move(call), decode_credentials);
}

std::string_view kind_text(SignalingConnectErrorKind kind) {
  switch (kind) {
    case SignalingConnectErrorKind::kNoCredentials:
      return "cannot obtain signaling credentials";
    // No fixed text here: connect_signaling puts the whole sentence, address included, in the
    // error's message.
    case SignalingConnectErrorKind::kConnectFailed:
      return {};
  }
  return {};
}

boost::asio::awaitable<std::expected<SignalingConnection, SignalingConnectError>> connect_signaling(
    client_core::ApiClient api, ApiTokenSource api_token, NatsNonceSigner sign_nonce,
    runtime::BlockingPool& pool, NatsReconnectPolicy reconnect) {
  std::string token = api_token();
  auto credentials = co_await request_signaling_credentials(std::move(api), std::move(token));
  if (!credentials)
    co_return common::fail(SignalingConnectErrorKind::kNoCredentials, credentials.error().text());

  // One token, two holders: the connection settings get a copy and the caller gets this one in the
  // result.
  runtime::CancellationToken connection_ended;
  // The credentials are copied, not moved, because the failure text and the returned
  // SignalingConnection still need them.
  NatsConnectSettings settings{{credentials->nats_url},     credentials->nats_user_jwt, std::move(sign_nonce),
                               std::string(kSignalingLink), connection_ended,           std::move(reconnect)};
  // The job refers to the frame's settings instead of carrying them: g++ 12 mishandles temporaries
  // with owning members inside a co_await (they end up destroyed twice).
  auto client = co_await pool.run([&settings] { return connect_nats(std::move(settings)); });
  if (!client) {
    co_return common::fail(
        SignalingConnectErrorKind::kConnectFailed,
        "cannot connect to SIGNALING NATS at " + credentials->nats_url + ": " + client.error().text());
  }
  co_return SignalingConnection{std::move(*client), std::move(*credentials), std::move(connection_ended)};
}

}  // namespace velkor::compute_core
