#pragma once

// A downloaded update package: its signature check against the pinned key and the new build it
// carries. Everything here works on bytes in memory; nothing is written.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/command_errors.h"
#include "common/minisign.h"

namespace velkor::app::updater {

// The file name of the build inside an archive package, and of the installed executable.
inline constexpr std::string_view kBuildFileName = "velkor-desktop";

// The public key from the standard base64 of its minisign file.
std::expected<common::minisign::PublicKey, UpdaterFailure> read_public_key(std::string_view base64);

// Verifies `package` against `signature` (base64 of the minisign signature file) under `public_key`
// (base64 of the key file). A trusted comment naming "version:..." must name `version`.
std::expected<void, UpdaterFailure> verify_package(std::string_view package, std::string_view signature,
                                                   std::string_view public_key, std::string_view version);

enum class PackageKind {
  kExecutable,  // an ELF file
  kArchive,     // a zip archive
  kUnknown,
};

// Decided by the first bytes.
PackageKind package_kind(std::string_view package);

// The new build: an executable package itself, or the archive's `velkor-desktop` (at most
// `max_bytes` unpacked).
std::expected<std::string, UpdaterFailure> build_from_package(std::string_view package,
                                                              std::size_t max_bytes);

}  // namespace velkor::app::updater
