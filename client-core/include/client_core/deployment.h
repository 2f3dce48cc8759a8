#pragma once

#include <string>
#include <string_view>

namespace velkor::client_core {

// The deployment's platform addresses. Each is an https origin without a path; a build for another
// deployment changes them here and nowhere else.
inline constexpr std::string_view kBuiltInApiOrigin = "https://api.velkor.io";
inline constexpr std::string_view kBuiltInConsoleOrigin = "https://console.velkor.io";

// The address shown to a person whose API origin does not parse at all.
inline constexpr std::string_view kExampleApiOrigin = "https://api.example.com";

// Overrides the built-in API origin when no origin is given explicitly.
inline constexpr std::string_view kApiOriginVariable = "VELKOR_API_ORIGIN";

// The deployment's settings for the two built-in origins: a deployment that is not the one built in
// (a staging platform, a test's simulator) names its own here. Unlike VELKOR_API_ORIGIN, this one moves
// what counts as the built-in platform: its plan links and the console whose billing pages may open.
inline constexpr std::string_view kBuiltInApiOriginVariable = "VELKOR_BUILT_IN_API_ORIGIN";
inline constexpr std::string_view kBuiltInConsoleOriginVariable = "VELKOR_BUILT_IN_CONSOLE_ORIGIN";

// kBuiltInApiOrigin unless its setting holds a usable API origin (trailing "/" removed); read at each call.
std::string built_in_api_origin();
// kBuiltInConsoleOrigin unless its setting holds an https origin without path (trailing "/" removed).
std::string built_in_console_origin();

}  // namespace velkor::client_core
