#pragma once

// What the interface tells the person about the container engine on this platform.

#include <filesystem>
#include <string_view>

namespace velkor::app {

inline constexpr std::string_view kContainerEngineName = "Docker Engine";
// The engine's installation guide for this distribution, under the documentation host.
inline constexpr std::string_view kEngineInstallPath = "/engine/install/debian/";

// True only when the engine's socket exists and connecting to it is refused for lack of permission
// (an engine is installed but this user may not reach it).
bool engine_socket_denied(const std::filesystem::path& socket_path);

// The engine's unix socket as DOCKER_HOST names it (the default socket when unset); empty when the
// engine is reached another way.
std::filesystem::path local_engine_socket();

}  // namespace velkor::app
