#pragma once

// Where the updater asks for releases and the one key a release must be signed with. Both are
// settings of the build; the environment may replace them (the tests' release server and key).

#include <string>
#include <string_view>

namespace velkor::app::updater {

// The release request's address; "{{target}}" becomes the release target.
inline constexpr std::string_view kBuiltInEndpoint =
    "https://releases.velkor.io/client/updater/{{target}}/latest.json";
// The standard base64 of the release signing key's minisign public-key file.
inline constexpr std::string_view kBuiltInPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjk5RjkzQ0UyQTUxNDdFNgpSV1RtUjFFcXpwT2YrVldKcUJ4MjBB"
    "bGZ3UDFGZGg5MFJiRUVSckhiRGNvVnFCOFc2THhzcU16cgo=";

inline constexpr std::string_view kEndpointVariable = "VELKOR_UPDATER_ENDPOINT";
inline constexpr std::string_view kPublicKeyVariable = "VELKOR_UPDATER_PUBKEY";

inline constexpr std::string_view kUpdaterLogTarget = "velkor_desktop_app_lib::updater";

struct UpdaterSettings {
  std::string endpoint{kBuiltInEndpoint};
  std::string public_key{kBuiltInPublicKey};
};

// The built-in settings with the environment's replacements. A replacement that is not an absolute
// URL, or not the base64 of a minisign public key, is logged and the built-in value kept.
UpdaterSettings read_updater_settings();

}  // namespace velkor::app::updater
