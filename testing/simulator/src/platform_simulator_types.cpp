// The value types of the platform simulator: headers, requests, responses and scripted answers.
#include <algorithm>

#include "simulator/route_pattern.h"
#include "testing/platform_simulator.h"

namespace velkor::testing {

// Appends without looking for the name, so a header that may repeat, such as Set-Cookie, keeps
// each of its values in the order added.
void SimHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// Leaves exactly one field with this name: matching fields go first, then the new one is appended,
// so a replaced header moves to the end of the list.
void SimHeaders::set(std::string name, std::string value) {
  // The predicate reads name by reference, so the erase has to finish before name is moved into
  // add().
  std::erase_if(fields_,
                [&](const common::HttpHeader& field) { return common::same_header_name(field.name, name); });
  add(std::move(name), std::move(value));
}

// Returns a copy, which stays valid when the headers change later. A header present with an empty
// value gives an empty string, not nullopt.
std::optional<std::string> SimHeaders::get(std::string_view name) const {
  const common::HttpHeader* field = common::find_header(fields_, name);
  if (field == nullptr) return std::nullopt;
  return field->value;
}

std::vector<std::string> SimHeaders::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const common::HttpHeader& field : fields_) {
    if (common::same_header_name(field.name, name)) values.push_back(field.value);
  }
  return values;
}

// Returns at the first pair whose key equals name exactly; later pairs with the same key are not
// looked at.
std::optional<std::string> SimRequest::query_param(std::string_view name) const {
  for (auto& [key, value] : simulator::parse_query(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> SimRequest::json_body() const {
  // With exceptions off, bad input (an empty body included) comes back as a discarded value and
  // becomes nullopt. A body of "null" is valid JSON, so it gives an engaged optional holding a
  // JSON null.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// dump() writes compact JSON and throws if a string in body is not valid UTF-8.
SimResponse SimResponse::json(int status, const nlohmann::ordered_json& body) {
  SimResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = body.dump();
  return response;
}

SimResponse SimResponse::text(int status, std::string body, std::string content_type) {
  SimResponse response;
  response.status = status;
  response.headers.set("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

SimResponse SimResponse::empty(int status) {
  SimResponse response;
  response.status = status;
  return response;
}

// The hang is a flag on the response, not an answer kind of its own, which is why fault() wraps it
// in respond().
SimResponse SimResponse::hang() {
  SimResponse response;
  response.hold = true;
  return response;
}

SimAnswer SimAnswer::respond(SimResponse response) {
  SimAnswer answer;
  answer.kind = Kind::kRespond;
  answer.response = std::move(response);
  return answer;
}

SimAnswer SimAnswer::delay(std::chrono::milliseconds delay) {
  SimAnswer answer;
  answer.kind = Kind::kDelay;
  answer.delay_for = delay;
  return answer;
}

// Builds on the overload above, so both forms have kind kDelay; only this one fills in the
// response.
SimAnswer SimAnswer::delay(std::chrono::milliseconds delay, SimResponse response) {
  SimAnswer answer = SimAnswer::delay(delay);
  answer.response = std::move(response);
  return answer;
}

SimAnswer SimAnswer::malformed_body(int status) {
  SimAnswer answer;
  answer.kind = Kind::kMalformedBody;
  // The text opens an object and a string and closes neither, so a client that believes the
  // content type fails while parsing.
  answer.response = SimResponse::text(status, R"({"id": "unterminated)", "application/json");
  return answer;
}

SimAnswer SimAnswer::drop_connection() {
  SimAnswer answer;
  answer.kind = Kind::kDropConnection;
  return answer;
}

SimAnswer SimAnswer::close_unanswered() {
  SimAnswer answer;
  answer.kind = Kind::kCloseUnanswered;
  return answer;
}

SimAnswer SimAnswer::truncated_body(SimResponse response, std::optional<std::size_t> sent_bytes) {
  SimAnswer answer;
  answer.kind = Kind::kTruncatedBody;
  // Never the whole body: the client must see fewer bytes than declared.
  const std::size_t most = response.body.empty() ? 0 : response.body.size() - 1;
  // With a 10-byte body the default is 5 bytes, and a request for 50 is cut to 9; a 1-byte body
  // sends 0. This must run before the response is moved away below, as it reads the body size.
  answer.sent_bytes = std::min(sent_bytes.value_or(response.body.size() / 2), most);
  answer.response = std::move(response);
  return answer;
}

SimAnswer SimAnswer::huge_body(std::size_t size, int status) {
  SimAnswer answer;
  answer.kind = Kind::kHugeBody;
  // Only the number is stored, so no large body is allocated here.
  answer.size = size;
  answer.response = SimResponse::empty(status);
  return answer;
}

std::string_view sim_fault_name(SimFault fault) {
  switch (fault) {
    case SimFault::kServerError:
      return "500";
    case SimFault::kUnavailable:
      return "503";
    case SimFault::kRateLimited:
      return "429";
    case SimFault::kHang:
      return "hang";
    case SimFault::kDropConnection:
      return "drop";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

SimAnswer SimAnswer::fault(SimFault fault) {
  const auto error = [](int status) {
    SimResponse response = SimResponse::text(status, std::string(kSimFaultBody), "application/json");
    // 503 and 429 tell the client to retry after one second; a 500 carries no such hint.
    if (status != 500) response.headers.set("Retry-After", "1");
    return respond(std::move(response));
  };
  switch (fault) {
    case SimFault::kServerError:
      return error(500);
    case SimFault::kUnavailable:
      return error(503);
    case SimFault::kRateLimited:
      return error(429);
    case SimFault::kHang:
      return respond(SimResponse::hang());
    case SimFault::kDropConnection:
      return drop_connection();
  }
  return drop_connection();
}

}  // namespace velkor::testing
