/*
 * Replaces an installed executable on disk and starts the result. stage_build writes the new file
 * into a fresh directory, swap_in_build hard-links the current file to its .old name and renames
 * the staged one over it, and exec_build turns the process into the new program.
 * restore_previous_build undoes a swap, while remove_previous_build drops the .old file. The
 * functions share no state beyond the paths, so one update must pass the same executable path to
 * each step.
 */
#include "updater/build_swap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "updater/update_failure.h"

namespace velkor::app::updater {

namespace fs = std::filesystem;

namespace {

using K = UpdaterFailureKind;

// rwxr-xr-x: what an installed program carries; the staging directory keeps others out meanwhile.
constexpr unsigned kBuildFileMode = 0755;
constexpr std::string_view kStagingPrefix = ".velkor-update-";

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// Appended to the whole name, so "app.bin" becomes "app.bin.old" in the same directory.
fs::path previous_build_path(const fs::path& executable) {
  fs::path old = executable;
  old += ".old";
  return old;
}

// Staging beside the executable, not in the system's temporary directory, normally keeps both on
// one filesystem, which rename requires.
std::expected<StagedBuild, UpdaterFailure> stage_build(const fs::path& executable, std::string_view build) {
  if (!executable.has_parent_path() || !executable.has_filename())
    return std::unexpected(failure(K::kNoExtractPath));
  // mkdtemp makes the directory 0700 under a name nobody could have prepared.
  std::string pattern = (executable.parent_path() / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp fills in the X characters in place, so pattern holds the real directory name from here
  // on.
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(failure(K::kNoTempDir));
  StagedBuild staged{pattern, fs::path(pattern) / executable.filename()};
  if (auto written = common::write_file_atomic(staged.file, build, kBuildFileMode); !written) {
    discard_staged_build(staged);
    return std::unexpected(failure(K::kSystem, written.error().text()));
  }
  std::error_code error;
  // Sets exactly 0755, whatever mode the write left.
  fs::permissions(staged.file, static_cast<fs::perms>(kBuildFileMode), fs::perm_options::replace, error);
  if (error) {
    discard_staged_build(staged);
    return std::unexpected(failure(
        K::kSystem, fmt::format("cannot make {} executable: {}", staged.file.string(), error.message())));
  }
  return staged;
}

void discard_staged_build(const StagedBuild& staged) {
  std::error_code ignored;
  fs::remove_all(staged.directory, ignored);
}

std::expected<void, UpdaterFailure> swap_in_build(const fs::path& executable, const StagedBuild& staged) {
  const fs::path old = previous_build_path(executable);
  // link fails when the new name already exists, so a leftover .old has to go first.
  if (auto removed = common::remove_file_if_exists(old); !removed) {
    discard_staged_build(staged);
    return std::unexpected(failure(K::kSystem, removed.error().text()));
  }
  // Gives the same file a second name: the executable's own name never disappears, and the rename
  // below replaces it in one step.
  if (::link(executable.c_str(), old.c_str()) != 0) {
    // Saved before the cleanup, whose own calls may overwrite errno.
    const int error = errno;
    discard_staged_build(staged);
    return std::unexpected(failure(K::kSystem, fmt::format("cannot keep {} as {}: {}", executable.string(),
                                                           old.string(), system_text(error))));
  }
  if (::rename(staged.file.c_str(), executable.c_str()) != 0) {
    const int error = errno;
    ::unlink(old.c_str());
    discard_staged_build(staged);
    if (error == EXDEV) return std::unexpected(failure(K::kTempOnOtherMount));
    return std::unexpected(failure(K::kSystem, fmt::format("cannot move the new build to {}: {}",
                                                           executable.string(), system_text(error))));
  }
  discard_staged_build(staged);
  return {};
}

std::expected<void, UpdaterFailure> restore_previous_build(const fs::path& executable) {
  const fs::path old = previous_build_path(executable);
  // The rename overwrites the build that would not start and uses up the .old name.
  if (::rename(old.c_str(), executable.c_str()) != 0)
    return std::unexpected(install_and_restore_failed(old.string()));
  return {};
}

std::expected<void, std::string> remove_previous_build(const fs::path& executable) {
  if (auto removed = common::remove_file_if_exists(previous_build_path(executable)); !removed)
    return std::unexpected(removed.error().text());
  return {};
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot locate the running executable: {}", error.message()));
  return path;
}

std::string exec_build(const fs::path& file, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // Room for the fallback name and the closing null pointer.
  argv.reserve(arguments.size() + 2);
  std::string fallback = file.string();
  if (arguments.empty()) argv.push_back(fallback.data());
  // execv takes non-const pointers but does not write through them; the strings they point into
  // must stay alive until the call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(file.c_str(), argv.data());
  return fmt::format("cannot start {}: {}", file.string(), system_text(errno));
}

}  // namespace velkor::app::updater
