/*
 * Admits viewers who present a session grant. The factory derives the issuer from the key-set URL
 * and gives the authenticator and its key set one shared clock. authenticate goes from the
 * unproven header to the key it names, then to the signature and claims, and last to the instance
 * id, building an identity only when all of these hold. The error kind separates a malformed
 * request and a refused grant from trouble inside the server.
 */
#include <utility>

#include <fmt/format.h>

#include "auth/grant_token.h"
#include "auth/platform_key_set.h"
#include "server/auth/session_auth.h"

namespace velkor::server {

namespace {

SessionAuthError auth_error(SessionAuthError::Kind kind, std::string text) {
  return {kind, std::move(text)};
}

// The URL without its trailing slashes; only for the suffix check and the issuer.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Expects claims already verified and matched to this instance; `iid` is not carried over.
ViewerIdentity identity_from(SessionGrantClaims claims) {
  ViewerIdentity identity;
  identity.user_id = std::move(claims.sub);
  identity.display_name = std::move(claims.name);
  identity.grant = GrantDetails{std::move(claims.sid), std::move(claims.caps), std::move(claims.ice)};
  identity.credential_kind = CredentialKind::SessionGrant;
  return identity;
}

}  // namespace

std::string_view to_string(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::AccessCode:
      return "AccessCode";
    case CredentialKind::BearerToken:
      return "BearerToken";
    case CredentialKind::SessionGrant:
      return "SessionGrant";
  }
  return "SessionGrant";
}

// The variant's alternatives must stand in the order of CredentialKind's enumerators, as the index
// is cast straight to it.
CredentialKind SessionCredentials::kind() const {
  return static_cast<CredentialKind>(value.index());
}

std::string SessionAuthError::to_string() const {
  switch (kind) {
    case Kind::InvalidCredentials:
      return fmt::format("invalid credentials: {}", text);
    case Kind::MalformedRequest:
      return fmt::format("malformed request: {}", text);
    case Kind::Internal:
      break;
  }
  return fmt::format("internal error: {}", text);
}

std::expected<std::shared_ptr<SessionGrantAuthenticator>, SessionAuthError> new_session_grant_authenticator(
    std::string key_set_url, std::string instance_id, SessionGrantAuthenticatorOptions options) {
  // A view into `key_set_url`, so it must not be used once that string is moved into the key set.
  const std::string_view trimmed = without_trailing_slashes(key_set_url);
  // The second test refuses a URL that is the path alone, which would give an empty issuer. A base
  // followed by the path and two slashes gives that base as issuer, while the key set is still
  // fetched from the URL as given.
  if (!trimmed.ends_with(kPlatformJwksPath) || trimmed.size() == kPlatformJwksPath.size()) {
    return std::unexpected(
        auth_error(SessionAuthError::Kind::Internal,
                   fmt::format("platform JWKS URL must end in {}, got {}", kPlatformJwksPath, key_set_url)));
  }
  std::string issuer(trimmed.substr(0, trimmed.size() - kPlatformJwksPath.size()));
  auto client = client_core::HttpClient::create(options.http);
  if (!client) {
    return std::unexpected(auth_error(
        SessionAuthError::Kind::Internal,
        fmt::format("cannot make the {} HTTP client: {}", kPlatformJwksLabel, client.error().text())));
  }
  auto clock = options.clock ? std::move(options.clock) : std::make_shared<runtime::SystemClock>();
  auto key_set = std::make_unique<PlatformKeySet>(std::move(key_set_url), std::move(*client), clock);
  return std::shared_ptr<SessionGrantAuthenticator>(new SessionGrantAuthenticator(
      std::move(instance_id), std::move(issuer), std::move(clock), std::move(key_set)));
}

SessionGrantAuthenticator::SessionGrantAuthenticator(std::string instance_id, std::string issuer,
                                                     std::shared_ptr<runtime::Clock> clock,
                                                     std::unique_ptr<PlatformKeySet> key_set)
    : instance_id_(std::move(instance_id)),
      issuer_(std::move(issuer)),
      clock_(std::move(clock)),
      key_set_(std::move(key_set)) {}

// Defined where PlatformKeySet is complete, which its unique_ptr needs for deletion.
SessionGrantAuthenticator::~SessionGrantAuthenticator() = default;

boost::asio::awaitable<std::expected<ViewerIdentity, SessionAuthError>>
SessionGrantAuthenticator::authenticate(SessionCredentials credentials) {
  using Kind = SessionAuthError::Kind;
  const auto* grant = std::get_if<SessionCredentials::SessionGrant>(&credentials.value);
  if (!grant)
    co_return std::unexpected(auth_error(Kind::MalformedRequest, "expected session grant credentials"));
  // Refers into the by-value parameter, which lives in the coroutine frame and so outlasts the
  // wait below.
  const std::string& token = grant->token;

  auto header = read_grant_header(token);
  if (!header) {
    co_return std::unexpected(
        auth_error(Kind::MalformedRequest, fmt::format("invalid grant header: {}", header.error())));
  }
  // An absent `typ` compares unequal and is refused as well.
  if (header->typ != kSessionGrantType) {
    co_return std::unexpected(auth_error(Kind::InvalidCredentials, "token is not a session grant"));
  }
  if (!header->kid) co_return std::unexpected(auth_error(Kind::MalformedRequest, "grant missing kid"));

  std::string kid = *header->kid;
  // Errors pass through unchanged, so a failed fetch stays Internal and an unknown id stays
  // InvalidCredentials.
  auto key = co_await key_set_->key_for_grant(std::move(kid));
  if (!key) co_return std::unexpected(std::move(key.error()));

  // Read after the wait for the key, so a grant that expired during a slow fetch is judged by the
  // later time. The division drops the milliseconds: 1999 ms becomes 1 s.
  const std::int64_t now_unix_s = clock_->unix_ms() / 1000;
  auto claims = verify_grant(token, *header, key->bytes(), now_unix_s, issuer_);
  if (!claims) {
    co_return std::unexpected(
        auth_error(Kind::InvalidCredentials, fmt::format("grant validation failed: {}", claims.error())));
  }
  // A valid signature does not say which instance the grant was made for; this comparison does,
  // and it relies on claims that are already verified.
  if (claims->iid != instance_id_) {
    co_return std::unexpected(auth_error(Kind::InvalidCredentials, "grant is for a different instance"));
  }
  co_return identity_from(std::move(*claims));
}

}  // namespace velkor::server
