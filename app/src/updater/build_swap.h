#pragma once

// Putting a verified build in place of the running executable, and starting it. The new file is
// written to a private directory beside the executable, then swapped in by one rename; the old file
// stays as "<name>.old" (the running process still maps it) until the next start removes it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_errors.h"

namespace velkor::app::updater {

// A staged build: the 0700 directory beside the executable that holds it, and the file itself.
struct StagedBuild {
  std::filesystem::path directory;
  std::filesystem::path file;
};

// "<executable>.old"
std::filesystem::path previous_build_path(const std::filesystem::path& executable);

// Writes `build` (made executable) into a new private directory beside `executable`.
std::expected<StagedBuild, UpdaterFailure> stage_build(const std::filesystem::path& executable,
                                                       std::string_view build);

// Removes the staging directory and what is left in it; errors are ignored (it holds nothing in use).
void discard_staged_build(const StagedBuild& staged);

// Keeps the current file as "<executable>.old" (a hard link) and renames the staged file over
// `executable`; the staging directory is removed. On failure the executable is as it was.
std::expected<void, UpdaterFailure> swap_in_build(const std::filesystem::path& executable,
                                                  const StagedBuild& staged);

// Puts "<executable>.old" back (after the new build could not be started).
std::expected<void, UpdaterFailure> restore_previous_build(const std::filesystem::path& executable);

// Removes a previous build left by an update; the new build calls it at start. A missing one is
// success.
std::expected<void, std::string> remove_previous_build(const std::filesystem::path& executable);

// The running program's file (/proc/self/exe).
std::expected<std::filesystem::path, std::string> running_executable();

// Replaces this process with `file`, given `arguments` (argv, the first included). Returns only when
// that failed, with the reason.
std::string exec_build(const std::filesystem::path& file, const std::vector<std::string>& arguments);

}  // namespace velkor::app::updater
