/*
 * Turns a compact signed token into session claims in two stages, because the key id in the header
 * must be known before the key can be fetched. read_grant_header decodes the header alone, and
 * what it returns is still unproven. verify_grant, given the key, splits the same token again,
 * checks the signature over the raw text and then decodes the payload and checks its claims.
 * decode_grant_claims does the last step; called by itself it proves nothing about the payload's
 * origin.
 */
#include "auth/grant_token.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"

namespace velkor::server {

namespace {

// Names that read_grant_header takes as well formed. HS256 passes there and is refused later by
// verify_grant, which takes kAcceptedAlgorithm alone; a name outside this table, such as `none`,
// already fails while the header is read.
constexpr std::array<std::string_view, 12> kJwsAlgorithms = {"HS256", "HS384", "HS512", "ES256",
                                                             "ES384", "RS256", "RS384", "RS512",
                                                             "PS256", "PS384", "PS512", "EdDSA"};
constexpr std::string_view kAcceptedAlgorithm = "EdDSA";

// Views into the token given to split_token, valid no longer than its text.
struct TokenParts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signed_part;  // header "." payload: what the signature covers
};

// Split at the last two dots.
std::optional<TokenParts> split_token(std::string_view token) {
  // For `a.b.c` the dots are at 3 and 1, giving `a`, `b`, `c` and the signed part `a.b`. With a
  // fourth part the extra dot stays in the header, whose base64url decoding then fails. Empty
  // parts are not refused here.
  const std::size_t last = token.rfind('.');
  // With the dot at 0, `last - 1` would wrap to npos and the next search would find the same dot
  // again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t second_last = token.rfind('.', last - 1);
  if (second_last == std::string_view::npos) return std::nullopt;
  return TokenParts{token.substr(0, second_last), token.substr(second_last + 1, last - second_last - 1),
                    token.substr(last + 1), token.substr(0, last)};
}

// A base64url part read as one JSON object.
std::expected<nlohmann::json, std::string> decode_json_part(std::string_view part, std::string_view name) {
  auto bytes = common::decode_base64url(part);
  if (!bytes)
    return std::unexpected(
        fmt::format("{} is not unpadded base64url: {}", name, common::to_string(bytes.error())));
  const std::string_view text = common::as_text(*bytes);
  auto json = common::parse_json_strict(text, text.size());
  if (!json) return std::unexpected(fmt::format("{} is not JSON: {}", name, json.error().to_string()));
  if (auto object = common::expect_json_object(*json); !object) {
    return std::unexpected(fmt::format("{}: {}", name, object.error().text()));
  }
  return std::move(*json);
}

// Absent and present members of the registered claims, as JSON numbers or lists of strings.
std::expected<long double, std::string> numeric_date(const nlohmann::json& payload, std::string_view claim) {
  const auto found = payload.find(claim);
  if (found == payload.end()) return std::unexpected(fmt::format("missing required claim `{}`", claim));
  // Unsigned comes first because is_number_integer is true for unsigned values too, and reading
  // one of 2^63 or more as int64 would turn it negative.
  if (found->is_number_unsigned()) return static_cast<long double>(found->get<std::uint64_t>());
  if (found->is_number_integer()) return static_cast<long double>(found->get<std::int64_t>());
  if (found->is_number_float()) return static_cast<long double>(found->get<double>());
  return std::unexpected(fmt::format("claim `{}` is not a numeric date", claim));
}

// `aud` and `iss`: the one expected string, or a list of strings that holds it.
std::expected<void, std::string> names_expected(const nlohmann::json& payload, std::string_view claim,
                                                std::string_view expected) {
  const auto found = payload.find(claim);
  if (found == payload.end()) return std::unexpected(fmt::format("missing required claim `{}`", claim));
  if (found->is_string()) {
    if (found->get_ref<const std::string&>() == expected) return {};
    return std::unexpected(fmt::format("claim `{}` does not name this target", claim));
  }
  // The whole list is checked for strings before it is searched, so get_ref below cannot meet
  // another type. A list holding the expected name beside a number is refused; an empty list
  // passes this test but then names nothing.
  if (!found->is_array() ||
      !std::all_of(found->begin(), found->end(), [](const auto& v) { return v.is_string(); })) {
    return std::unexpected(fmt::format("claim `{}` is neither a string nor a list of strings", claim));
  }
  if (std::any_of(found->begin(), found->end(),
                  [&](const auto& v) { return v.template get_ref<const std::string&>() == expected; })) {
    return {};
  }
  return std::unexpected(fmt::format("claim `{}` does not name this target", claim));
}

// For `username` and `credential` the outer result reports a bad value and the inner optional an
// absent one; an absent member leaves the message field unset.
std::expected<session::v1::IceServer, std::string> decode_ice_server(const nlohmann::json& value) {
  if (auto object = common::expect_json_object(value); !object) return std::unexpected(object.error().text());
  auto urls = common::required_field<std::vector<std::string>>(value, "urls");
  if (!urls) return std::unexpected(urls.error().text());
  auto username = common::optional_field<std::string>(value, "username");
  if (!username) return std::unexpected(username.error().text());
  auto credential = common::optional_field<std::string>(value, "credential");
  if (!credential) return std::unexpected(credential.error().text());
  session::v1::IceServer server;
  for (std::string& url : *urls) server.add_urls(std::move(url));
  if (*username) server.set_username(std::move(**username));
  if (*credential) server.set_credential(std::move(**credential));
  return server;
}

}  // namespace

std::expected<GrantHeader, std::string> read_grant_header(std::string_view token) {
  const auto parts = split_token(token);
  if (!parts) return std::unexpected("the token does not have three parts");
  auto json = decode_json_part(parts->header, "header");
  if (!json) return std::unexpected(std::move(json.error()));
  auto alg = common::required_field<std::string>(*json, "alg");
  if (!alg) return std::unexpected(fmt::format("`alg`: {}", alg.error().text()));
  if (std::find(kJwsAlgorithms.begin(), kJwsAlgorithms.end(), *alg) == kJwsAlgorithms.end()) {
    return std::unexpected("`alg` names no JWS algorithm");
  }
  auto typ = common::optional_field<std::string>(*json, "typ");
  if (!typ) return std::unexpected(fmt::format("`typ`: {}", typ.error().text()));
  auto kid = common::optional_field<std::string>(*json, "kid");
  if (!kid) return std::unexpected(fmt::format("`kid`: {}", kid.error().text()));
  return GrantHeader{std::move(*alg), std::move(*typ), std::move(*kid)};
}

// `header` must be the one read from this same token, since `alg` is taken from it and not read
// again. The checks go from the token's form to its signature and then its claims, and the first
// to fail gives the error.
std::expected<SessionGrantClaims, std::string> verify_grant(std::string_view token, const GrantHeader& header,
                                                            common::ByteView key, std::int64_t now_unix_s,
                                                            std::string_view issuer) {
  if (header.alg != kAcceptedAlgorithm) {
    return std::unexpected(
        fmt::format("algorithm {} is not accepted, only {}", header.alg, kAcceptedAlgorithm));
  }
  const auto parts = split_token(token);
  if (!parts) return std::unexpected("the token does not have three parts");
  auto signature = common::decode_base64url(parts->signature);
  if (!signature) {
    return std::unexpected(
        fmt::format("signature is not unpadded base64url: {}", common::to_string(signature.error())));
  }
  if (signature->size() != common::kEd25519SignatureSize) {
    return std::unexpected(
        fmt::format("signature has {} bytes, not {}", signature->size(), common::kEd25519SignatureSize));
  }
  // The key set does not check key lengths, and `first<N>()` below is undefined on a shorter view.
  if (key.size() != common::kEd25519PublicKeySize) {
    return std::unexpected(
        fmt::format("signing key has {} bytes, not {}", key.size(), common::kEd25519PublicKeySize));
  }
  // The signature covers the encoded text as received, so the parts are compared without being
  // encoded again.
  if (!common::ed25519_verify(key.first<common::kEd25519PublicKeySize>(),
                              common::as_bytes(parts->signed_part), *signature)) {
    return std::unexpected("signature does not verify");
  }

  // The payload is parsed only once the signature has verified, so unsigned content gets no
  // further than the check above.
  auto payload = decode_json_part(parts->payload, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto exp = numeric_date(*payload, "exp");
  if (!exp) return std::unexpected(std::move(exp.error()));
  if (auto aud = names_expected(*payload, "aud", kSessionGrantAudience); !aud)
    return std::unexpected(aud.error());
  auto nbf = numeric_date(*payload, "nbf");
  if (!nbf) return std::unexpected(std::move(nbf.error()));
  if (auto iss = names_expected(*payload, "iss", issuer); !iss) return std::unexpected(iss.error());
  // Comparing in long double keeps fractional dates and avoids integer overflow when the leeway is
  // applied. With a leeway of 30, exp 1000 still passes at 1030 and fails at 1031, while nbf 1000
  // passes from 970 on.
  const auto leeway = static_cast<long double>(kGrantClockLeeway.count());
  const auto now = static_cast<long double>(now_unix_s);
  if (*exp < now - leeway) return std::unexpected("the grant has expired");
  if (*nbf > now + leeway) return std::unexpected("the grant is not yet valid");
  return decode_grant_claims(*payload);
}

std::expected<SessionGrantClaims, std::string> decode_grant_claims(const nlohmann::json& payload) {
  SessionGrantClaims claims;
  auto claim_error = [](std::string_view name, const std::string& error) {
    return std::unexpected(fmt::format("claim `{}`: {}", name, error));
  };
  // Pairs each claim name with the field it fills, so the required strings share one path; the
  // first that cannot be read ends the decoding.
  for (auto [name, out] : {std::pair{"sub", &claims.sub}, std::pair{"name", &claims.name},
                           std::pair{"sid", &claims.sid}, std::pair{"iid", &claims.iid}}) {
    auto value = common::required_field<std::string>(payload, name);
    if (!value) return claim_error(name, value.error().text());
    *out = std::move(*value);
  }
  auto caps = common::required_field<std::vector<std::string>>(payload, "caps");
  if (!caps) return claim_error("caps", caps.error().text());
  claims.caps = std::move(*caps);

  const auto ice = payload.find("ice");
  // Absent and null both mean no servers and leave `claims.ice` empty; any other value that is not
  // a list is an error.
  if (ice != payload.end() && !ice->is_null()) {
    if (!ice->is_array()) {
      return claim_error("ice",
                         fmt::format("invalid type: {}, expected a sequence", common::json_type_name(*ice)));
    }
    for (std::size_t i = 0; i < ice->size(); ++i) {
      auto server = decode_ice_server((*ice)[i]);
      // One bad entry rejects all the claims. The index counts from 0, so the second entry is
      // reported as `ice[1]`.
      if (!server) return claim_error(fmt::format("ice[{}]", i), server.error());
      claims.ice.push_back(std::move(*server));
    }
  }
  return claims;
}

}  // namespace velkor::server
