/*
 * Parses and checks the JSON answers of the sign-in, and encodes its form bodies. success_json
 * takes the body from the HTTP response and hands it to parse_answer_json, after which
 * expect_record and secret_field can check the shape and pull out members. Failures travel as
 * plain text.
 */
#include "sign_in/answer_body.h"

#include "common/json.h"
#include "common/text.h"

namespace velkor::client_core::sign_in_detail {

std::expected<nlohmann::json, std::string> parse_answer_json(std::string_view text, std::size_t max_bytes) {
  auto parsed = common::parse_json_strict(text, max_bytes);
  if (parsed) return std::move(*parsed);
  common::JsonError error = std::move(parsed.error());
  // Everything after the quote goes too: the quoted text itself may hold any characters.
  if (const auto quote = error.message.find("; last read:"); quote != std::string::npos) {
    // Cuts from the semicolon on: "unexpected end; last read: abc" becomes "unexpected end". A
    // message without the marker is kept whole.
    error.message.resize(quote);
  }
  return std::unexpected(error.to_string());
}

std::expected<nlohmann::json, std::string> success_json(const HttpResponse& response, std::size_t max_bytes) {
  if (response.body_state != HttpResponse::Body::kComplete) return std::unexpected(response.body_error);
  return parse_answer_json(response.body, max_bytes);
}

// The record name only fills in the error text; members are not checked here.
std::expected<void, std::string> expect_record(const nlohmann::json& value, std::string_view record) {
  if (value.is_object()) return {};
  return std::unexpected("invalid type: " + std::string(common::json_type_name(value)) +
                         ", expected struct " + std::string(record));
}

std::expected<std::string, std::string> secret_field(const nlohmann::json& object, std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!member->is_string()) {
    // Names the JSON type alone, so a number sent in place of a token does not show up in the
    // message.
    return std::unexpected("invalid type: " + std::string(common::json_type_name(*member)) +
                           ", expected a string");
  }
  return member->get<std::string>();
}

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  const auto append = [](std::string& out, std::string_view text) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      // Unlike encode_path_segment, this set keeps the asterisk and escapes the tilde. A literal
      // plus is escaped too, since a bare one stands for a space: the field "a b" with value "1&2"
      // gives "a+b=1%262".
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '*') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        common::append_percent_escape(out, c);
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    // After the first field the body holds at least "=", so the separator is right even when a
    // name and value are both empty.
    if (!body.empty()) body += '&';
    append(body, name);
    body += '=';
    append(body, value);
  }
  return body;
}

}  // namespace velkor::client_core::sign_in_detail
