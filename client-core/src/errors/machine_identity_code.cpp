#include <nlohmann/json.hpp>

#include "client_core/machine_identity_error.h"

namespace velkor::client_core {

std::optional<std::pair<std::uint16_t, std::string>> api_error_code(const MachineIdentityError& error) {
  const auto* denied = error.get_if<MachineIdentityError::Denied>();
  if (denied == nullptr) return std::nullopt;
  // The body is an excerpt of at most 2048 characters, so parsing it is bounded. A 404's text starts
  // with the route sentence and never parses.
  const auto body = nlohmann::json::parse(denied->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const auto code = body.find("code");
  if (code == body.end() || !code->is_string()) return std::nullopt;
  return std::pair{denied->status, code->get<std::string>()};
}

bool is_organization_suspended(const MachineIdentityError& error) {
  const auto code = api_error_code(error);
  return code && code->first == 403 && code->second == "organization_suspended";
}

}  // namespace velkor::client_core
