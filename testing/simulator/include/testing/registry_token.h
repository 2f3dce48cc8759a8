#pragma once

// Registry bearer tokens as a token-mode registry checks them: a JWT signed with ES256 whose header
// carries the signing certificate (`x5c`), which the registry verifies against its root certificate
// bundle; `iss` and `aud` must equal the registry's configured issuer and service, and `access` lists
// what the bearer may do on which repository.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::testing {

struct RegistryTokenIssuer {
  std::string issuer;           // the registry's `auth.token.issuer`
  std::string service;          // the registry's `auth.token.service`
  std::string key_pem;          // the EC P-256 signing key
  std::string certificate_pem;  // its certificate, issued by the authority of the registry's bundle
  std::chrono::seconds lifetime{300};
};

struct RegistryToken {
  std::string token;
  std::chrono::system_clock::time_point expires;
};

// A token granting `pull` on `repository` to `subject`, valid from `now` for the issuer's lifetime.
std::expected<RegistryToken, std::string> mint_registry_token(const RegistryTokenIssuer& issuer,
                                                              std::string_view subject,
                                                              std::string_view repository,
                                                              std::chrono::system_clock::time_point now);

}  // namespace velkor::testing
