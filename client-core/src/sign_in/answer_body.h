// Reading the answers of the sign-in's requests. Several of them carry secrets (device code, access
// token, grant token), so no error text made here ever quotes a fragment of the answer's text.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "client_core/http_client.h"

namespace velkor::client_core::sign_in_detail {

// The JSON reader's message for `text` without the reader's quote of what it read last, which can
// be the start of a secret in a body cut short.
std::expected<nlohmann::json, std::string> parse_answer_json(std::string_view text, std::size_t max_bytes);

// A 2xx answer's body as JSON; the error is the HTTP client's text for a body that could not be
// read whole, or the reader's for one that does not parse.
std::expected<nlohmann::json, std::string> success_json(const HttpResponse& response, std::size_t max_bytes);

// `value` must be an object: "invalid type: sequence, expected struct SignInConfig" otherwise.
std::expected<void, std::string> expect_record(const nlohmann::json& value, std::string_view record);

// A required string member whose value is a secret: a wrong type is named, never shown.
std::expected<std::string, std::string> secret_field(const nlohmann::json& object, std::string_view key);

// application/x-www-form-urlencoded, fields in the order given.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

inline bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

inline std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace velkor::client_core::sign_in_detail
