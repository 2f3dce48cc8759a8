// Proving and installing a downloaded program: the minisign check of its bytes, a trial run of a
// staged copy, the replacement of the program file and the version check of the installed file.
//
// Everything here is blocking file and process work: run it on a blocking thread. Nothing logs;
// every failure is an error value with its causes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "client_core/update/update_error.h"

namespace velkor::compute_core {

using client_core::UpdateError;

// How long the program may take to answer "--version" before it is stopped.
inline constexpr std::chrono::seconds kVersionCheckTimeout{60};

// Checks `bytes` against the minisign signature document in `signature_text` under the public-key
// document in `public_key_text` (both standard base64, white space around them ignored). Only
// prehashed signatures are accepted, made by that key (the key ids must match), with a signed
// trusted comment. Errors: the base64 or UTF-8 decoding failure as it comes; "pinned updater public
// key is invalid: {}"; "catalog signature is not a minisign document: {}"; the verifier's own text.
std::expected<void, UpdateError> verify_catalog_signature(std::string_view public_key_text,
                                                          std::string_view bytes,
                                                          std::string_view signature_text);

// Runs `program` with "--version" and requires the second word of its output to be `expected_version`
// exactly. Errors: "cannot run the installed binary" (with the cause, also when it outlives
// kVersionCheckTimeout), "installed binary exited with {} on --version", "cannot parse version from:
// {}", "installed binary reports v{}, expected v{}; the release artifact disagrees with its manifest".
std::expected<void, UpdateError> check_installed_version(const std::filesystem::path& program,
                                                         std::string_view expected_version);

// The file beside `program` in which a download is tried: ".velkor-update-check-{pid}" plus the
// program's extension, if it has one.
std::filesystem::path staging_path(const std::filesystem::path& program, long pid);

// Creates the staging file (failing, untouched, when that name exists: "cannot stage the downloaded
// binary for verification"), puts `bytes` into it with the program's mode, checks that it reports
// `expected_version` and removes it whatever happened.
std::expected<void, UpdateError> stage_update_binary(const std::filesystem::path& program,
                                                     std::string_view bytes,
                                                     std::string_view expected_version);

// A program file that has just been replaced while its previous content is still kept as
// "{target}.old", until the new one is kept or the previous one restored.
class ProgramReplacement {
 public:
  ProgramReplacement(std::filesystem::path target, std::filesystem::path previous)
      : target_(std::move(target)), previous_(std::move(previous)) {}

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& previous() const { return previous_; }

  // Removes the previous copy; a failure is ignored (the next replacement removes it first).
  void keep() const;
  // Puts the previous content back under the target's name in one rename.
  std::expected<void, UpdateError> restore() const;

 private:
  std::filesystem::path target_;
  std::filesystem::path previous_;
};

// Replaces `target` by `bytes` without a moment in which no file is at `target`: the bytes go to the
// target's name with the extension "tmp" (with the target's mode, flushed), an earlier "{target}.old" is
// removed, the target is linked as "{target}.old" and the new file renamed over the target; the
// directory is flushed. On failure the target is as it was. Error: "cannot replace {} ({})" with the
// target and `hint`, around the cause.
std::expected<ProgramReplacement, UpdateError> replace_running_binary(const std::filesystem::path& target,
                                                                      std::string_view bytes,
                                                                      std::string_view hint);

// replace_running_binary, then check_installed_version of the target: the new file is kept when it
// reports `expected_version`, otherwise the previous one is put back and the check's failure returned
// (noting a restore that failed too).
std::expected<void, UpdateError> install_program_file(const std::filesystem::path& target,
                                                      std::string_view bytes, std::string_view hint,
                                                      std::string_view expected_version);

// The running program's file, from /proc/self/exe; a path the kernel marks " (deleted)" (the file was
// replaced since the start) loses that mark. Read it once at start.
std::expected<std::filesystem::path, UpdateError> running_program_path();

}  // namespace velkor::compute_core
