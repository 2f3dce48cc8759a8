#pragma once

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

}  // namespace velkor::client_core
