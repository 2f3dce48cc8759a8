#pragma once

// How the shell answers the windows' requests for interface files: the file for the request's path,
// with the single-page routes ("/settings", "/indicator") falling back to the page itself.

#include <optional>
#include <string_view>

#include "platform/app_shell.h"
#include "shell/asset_table.h"

namespace velkor::app {

// The content type of a key, by its extension; "application/octet-stream" for any other.
std::string_view interface_content_type(std::string_view key);

// Query and fragment dropped, an empty path standing for the page: the path itself, then with ".html",
// then with "/index.html", and last "/index.html". Nothing only when not even the page is there.
std::optional<platform::ShellAsset> serve_interface(const AssetTable& table, std::string_view request_path);

}  // namespace velkor::app
