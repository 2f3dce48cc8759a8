/*
 * Turns a request path into table keys, tries them in order and answers the first that
 * decompresses, with a content type taken from the key that matched.
 */
#include "shell/serve_interface.h"

#include <array>
#include <string>
#include <utility>

namespace velkor::app {

namespace {

constexpr std::string_view kPageKey = "/index.html";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Module scripts are only run when served as JavaScript.
constexpr std::array<ContentType, 9> kContentTypes = {{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain"},
}};

}  // namespace

std::string_view interface_content_type(std::string_view key) {
  // Only the part after the last slash counts, so a dot in a directory name gives no type.
  const auto name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  for (const auto& [extension, type] : kContentTypes) {
    // The name must be longer than the extension, so a file called just ".js" gets the default
    // type. Case matters too: ".PNG" is not ".png".
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<platform::ShellAsset> serve_interface(const AssetTable& table, std::string_view request_path) {
  auto path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key = path.empty() || path == "/" ? std::string(kPageKey) : std::string(path);
  if (key.front() != '/') key.insert(0, 1, '/');
  // "/settings?tab=1" tries "/settings", "/settings.html", "/settings/index.html" and then the
  // page.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string(kPageKey)}) {
    if (auto bytes = table.lookup(candidate)) {
      return platform::ShellAsset{std::string(interface_content_type(candidate)), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace velkor::app
