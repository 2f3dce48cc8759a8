/*
 * Turns sign-in results into JSON values and finds the default name for this machine. The JSON
 * functions only copy fields, in a fixed key order. The host name is read from the system and then
 * normalized, so a caller always gets non-empty UTF-8 text.
 */
#include "client_core/sign_in/sign_in_outcome.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace velkor::client_core {

namespace {

constexpr std::string_view kUnknownHost = "unknown";

// Compares plain characters instead of calling std::isspace, which depends on the locale and is
// undefined for negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

nlohmann::ordered_json sign_in_outcome_to_value(const SignInOutcome& outcome) {
  nlohmann::ordered_json workspaces = nlohmann::ordered_json::array();
  for (const auto& choice : outcome.workspaces) {
    nlohmann::ordered_json entry;
    entry["org_id"] = choice.org_id;
    entry["org_name"] = choice.org_name;
    entry["workspace_id"] = choice.workspace_id;
    entry["workspace_name"] = choice.workspace_name;
    workspaces.push_back(std::move(entry));
  }
  nlohmann::ordered_json value;
  value["display_name"] = outcome.display_name;
  // The key is written even without an address, as null, so readers find the same set of keys each
  // time.
  value["email"] = outcome.email ? nlohmann::ordered_json(*outcome.email) : nlohmann::ordered_json(nullptr);
  value["workspaces"] = std::move(workspaces);
  value["more_workspaces_exist"] = outcome.more_workspaces_exist;
  value["default_machine_name"] = outcome.default_machine_name;
  return value;
}

nlohmann::ordered_json sign_in_prompt_to_value(const SignInPrompt& prompt) {
  nlohmann::ordered_json value;
  value["user_code"] = prompt.user_code;
  value["verification_uri"] = prompt.verification_uri;
  return value;
}

// Trims white space at both ends but not inside: " my host\n" gives "my host", and a name of
// blanks alone gives the unknown name.
std::string normalize_host_name(std::optional<std::string> raw) {
  // A name that is not UTF-8 cannot be shown or sent as text: it counts as unreadable.
  if (!raw || !common::is_valid_utf8(*raw)) return std::string(kUnknownHost);
  // A view into raw, so trimming copies nothing; the result is copied into a new string before raw
  // goes away.
  std::string_view name = *raw;
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::string(kUnknownHost);
  return std::string(name);
}

std::string host_name() {
  // The buffer is zeroed and its last byte is kept from gethostname, so the text is terminated
  // even if a long name is cut without a terminator.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return normalize_host_name(std::nullopt);
  return normalize_host_name(std::string(buffer));
}

}  // namespace velkor::client_core
