// The bridge's texts: which pages may call, what an app:// request asks for, the page's messages,
// the answers and the event scripts. No window system here.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "app_shell_gtk_internal.h"

namespace velkor::platform::shell {
namespace {

using nlohmann::json;

// Invalid UTF-8 in a name becomes U+FFFD instead of an exception.
std::string quoted(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> app_request_path(std::string_view uri) {
  if (uri.size() > kMaxRequestUri || !is_app_page(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::expected<PageCall, std::string> parse_page_call(std::string_view message_json) {
  const std::unexpected<std::string> malformed("malformed command message");
  if (message_json.size() > kMaxPageMessage) return malformed;
  const json message = json::parse(message_json, nullptr, false);
  if (!message.is_object()) return malformed;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return malformed;
  const auto& text = name->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxCommandName) return malformed;
  const auto args = message.find("args");
  if (args != message.end() && !args->is_object()) return malformed;
  return PageCall{text, args == message.end() ? std::string("{}") : args->dump()};
}

std::optional<std::string> reply_text(bool ok, std::string_view value_json) {
  if (!json::accept(value_json)) return std::nullopt;
  std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  text.append(value_json);
  text.push_back('}');
  return text;
}

std::optional<std::string> event_script(std::string_view event, std::string_view payload_json) {
  // A JSON value is also a JavaScript expression, so once it parses as one it cannot end the call early.
  if (!json::accept(payload_json)) return std::nullopt;
  std::string script = "window.__velkorEvent?.(";
  script.append(quoted(event));
  script.push_back(',');
  script.append(payload_json);
  script.append(");");
  return script;
}

}  // namespace velkor::platform::shell
