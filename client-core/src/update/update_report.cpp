/*
 * Tells the platform how a software update is going. report_software_update builds the JSON body,
 * sends it through platform_request and accepts the answer only if decode_report_answer finds the
 * same protocol version. It sends the error text as given, so callers shorten it first with
 * failure_report_text.
 */
#include "client_core/update/update_report.h"

#include <cstdint>
#include <utility>

#include "client_core/platform_request.h"
#include "common/json.h"
#include "common/utf8.h"

namespace velkor::client_core {

namespace {

constexpr std::uint32_t kProtocolVersion = 1;

std::expected<std::monostate, std::string> decode_report_answer(const nlohmann::json& json) {
  auto version = common::required_field<std::uint32_t>(json, "protocolVersion");
  if (!version) return std::unexpected(version.error().text());
  if (*version != kProtocolVersion)
    return std::unexpected("unsupported protocol version " + std::to_string(*version));
  return std::monostate{};
}

}  // namespace

std::string failure_report_text(const UpdateError& error) {
  std::string cut;
  // The limit applies to decoded characters, not bytes, so the cut cannot split a multi-byte
  // character.
  for (const char32_t c : common::decode_utf8_lossy(error.text(), kMaxReportedFailureChars))
    common::append_utf8(cut, c);
  return cut;
}

boost::asio::awaitable<std::expected<void, MachineIdentityError>> report_software_update(
    ApiClient api, std::string access_token, std::string request_id, UpdateReportStatus status,
    std::optional<std::string> error) {
  nlohmann::ordered_json body;
  // ordered_json keeps the keys in the order they are added here.
  body["protocolVersion"] = kProtocolVersion;
  body["requestId"] = std::move(request_id);
  body["status"] = status == UpdateReportStatus::kInstalling ? "installing" : "failed";
  // The key is present even without an error, then holding null.
  body["error"] = error ? nlohmann::ordered_json(std::move(*error)) : nlohmann::ordered_json(nullptr);
  PlatformCall call;
  call.method = "PUT";
  call.path = "/api/compute/software-update";
  call.bearer_token = std::move(access_token);
  call.body = std::move(body);
  auto answer = co_await platform_request(std::move(api), std::move(call), decode_report_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, MachineIdentityError>{};
}

}  // namespace velkor::client_core
