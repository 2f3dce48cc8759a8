#pragma once
// Admission of viewers by session grant: the compact Ed25519 JWTs the platform signs for one viewer,
// one session and one served Instance, checked against the platform's published key set.
//
// One authenticator serves one Instance; any number of create requests may call `authenticate` on it at
// once from tasks of the run time. It writes no log lines: its caller logs the error's display form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/http_client.h"
#include "proto/messages.h"
#include "runtime/clock.h"

namespace velkor::server {

// The route under the API origin where the platform publishes its session-grant keys.
inline constexpr std::string_view kPlatformJwksPath = "/api/signaling/platform-jwks";
// How long a fetched key set is used before it is fetched again.
inline constexpr std::chrono::seconds kPlatformKeyCacheLifetime{300};
// A grant naming a key the fresh set lacks fetches the set again at most this often, so that grants
// with made-up key ids cannot turn every create request into a request to the platform.
inline constexpr std::chrono::seconds kUnknownKeyRefreshInterval{30};
// Grant times are accepted this far on either side of the wall clock.
inline constexpr std::chrono::seconds kGrantClockLeeway{60};
// The fetch of the key set: the platform answers a small JSON document at once or not at all.
inline constexpr std::chrono::seconds kPlatformJwksConnectTimeout{5};
inline constexpr std::chrono::seconds kPlatformJwksRequestTimeout{10};
inline constexpr std::size_t kMaxPlatformJwksBytes = 64 * 1024;

// The names are the ones log lines show.
enum class CredentialKind { AccessCode, BearerToken, SessionGrant };
std::string_view to_string(CredentialKind kind);

// The credentials of one create request.
struct SessionCredentials {
  struct AccessCode {
    std::string username;
    std::string code;
  };
  struct BearerToken {
    std::string token;
  };
  // The grant in compact JWS form: header, payload and signature in unpadded base64url, joined by dots.
  struct SessionGrant {
    std::string token;
  };

  std::variant<AccessCode, BearerToken, SessionGrant> value;

  CredentialKind kind() const;
};

struct GrantDetails {
  std::string session_id;
  // In the grant's order.
  std::vector<std::string> capabilities;
  std::vector<session::v1::IceServer> ice_servers;
};

struct ViewerIdentity {
  std::string user_id;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<GrantDetails> grant;
  CredentialKind credential_kind = CredentialKind::SessionGrant;
};

struct SessionAuthError {
  enum class Kind {
    InvalidCredentials,  // the grant is readable but not acceptable
    MalformedRequest,    // the credentials cannot be read as a session grant
    Internal,            // the key set could not be obtained, or the authenticator could not be built
  };

  Kind kind = Kind::Internal;
  std::string text;

  // "invalid credentials: {}", "malformed request: {}" or "internal error: {}".
  std::string to_string() const;
  bool operator==(const SessionAuthError&) const = default;
};

// The payload of a session grant, as far as admission reads it.
struct SessionGrantClaims {
  std::string sub;
  std::string name;
  std::string sid;
  std::string iid;
  std::vector<std::string> caps;
  std::vector<session::v1::IceServer> ice;
};

class SessionAuthenticator {
 public:
  virtual ~SessionAuthenticator() = default;
  virtual boost::asio::awaitable<std::expected<ViewerIdentity, SessionAuthError>> authenticate(
      SessionCredentials credentials) = 0;
};

class SessionGrantAuthenticator;
class PlatformKeySet;

// What the authenticator is built with besides the key-set URL and the Instance id.
struct SessionGrantAuthenticatorOptions {
  // Wall clock for grant times, monotonic clock for the key cache; the system clock when null.
  std::shared_ptr<runtime::Clock> clock;
  client_core::HttpClientOptions http = {
      .connect_timeout = kPlatformJwksConnectTimeout,
      .request_timeout = kPlatformJwksRequestTimeout,
      .max_body_bytes = kMaxPlatformJwksBytes,
  };
};

// Fails with kind Internal when the URL does not end in kPlatformJwksPath (trailing slashes aside)
// after at least one character, or when the HTTP client cannot be made. Fetches nothing.
std::expected<std::shared_ptr<SessionGrantAuthenticator>, SessionAuthError> new_session_grant_authenticator(
    std::string key_set_url, std::string instance_id, SessionGrantAuthenticatorOptions options = {});

class SessionGrantAuthenticator final : public SessionAuthenticator {
 public:
  ~SessionGrantAuthenticator() override;

  boost::asio::awaitable<std::expected<ViewerIdentity, SessionAuthError>> authenticate(
      SessionCredentials credentials) override;

  const std::string& instance_id() const { return instance_id_; }
  // The API origin every grant must name as its issuer.
  const std::string& issuer() const { return issuer_; }

 private:
  friend std::expected<std::shared_ptr<SessionGrantAuthenticator>, SessionAuthError>
      new_session_grant_authenticator(std::string, std::string, SessionGrantAuthenticatorOptions);

  SessionGrantAuthenticator(std::string instance_id, std::string issuer,
                            std::shared_ptr<runtime::Clock> clock, std::unique_ptr<PlatformKeySet> key_set);

  std::string instance_id_;
  std::string issuer_;
  std::shared_ptr<runtime::Clock> clock_;
  std::unique_ptr<PlatformKeySet> key_set_;
};

}  // namespace velkor::server
