#pragma once

// The release server's answer to a check, the release target it is asked for, and the rule for
// which release is offered.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_errors.h"

namespace velkor::app::updater {

// A manifest is a few hundred bytes; the bound keeps a broken server from filling memory.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// What a check found: enough to install it later.
struct UpdateOffer {
  std::string version;  // without leading "v"s
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file

  bool operator==(const UpdateOffer&) const = default;
};

// "linux-" and the machine name uname gives ("linux-x86_64").
std::string release_target(std::string_view machine);
// The release target of this machine.
std::string this_release_target();

// The endpoint with "{{target}}" (also percent-encoded) replaced by `target`.
std::string release_url(std::string_view endpoint, std::string_view target);

// Reads a manifest in either form: with `platforms`, the entry of `target` (which must exist);
// without, the document's own `url` and `signature`. Types are checked strictly, keys not listed are
// ignored, and the version must be a semantic version (leading "v"s dropped).
std::expected<UpdateOffer, UpdaterFailure> read_update_manifest(std::string_view body,
                                                                std::string_view target);

// Whether `release` is newer than `running` in semantic-version order; a version that does not
// parse is a failure.
std::expected<bool, UpdaterFailure> is_newer_release(std::string_view release, std::string_view running);

}  // namespace velkor::app::updater
