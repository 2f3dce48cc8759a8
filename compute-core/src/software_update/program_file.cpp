// The staging, replacement and version check of a program file.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client_core/update/release_version.h"
#include "compute_core/software_update/update_install.h"
#include "software_update/version_probe.h"

namespace velkor::compute_core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".velkor-update-check-";
constexpr std::string_view kDeletedMark = " (deleted)";
constexpr std::string_view kStagingHint = "the staging copy";

std::string errno_text(std::string_view what, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// The permission bits of the file at `path`: what the files that replace it get.
std::expected<mode_t, std::string> file_mode(const fs::path& path) {
  // Follows a symbolic link to the file behind it. The mask drops the set-user-ID, set-group-ID
  // and sticky bits, so 04755 gives 0755 and a replacement never inherits them.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(errno_text("cannot read the mode of", path, errno));
  return info.st_mode & 0777;
}

// "{target}.tmp" in place of the extension, never the target itself.
fs::path temporary_path(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension("tmp");
  // "agent.bin" and "agent" both give "agent.tmp"; "agent.tmp" would give itself, so it becomes
  // "agent.tmp.tmp".
  if (temporary == target) temporary += ".tmp";
  return temporary;
}

// The name the replaced file is kept under: ".old" goes after the extension, so "agent.bin" gives
// "agent.bin.old". It lies in the target's directory, as link and rename need both names on one
// filesystem.
fs::path previous_path(const fs::path& target) {
  fs::path previous = target;
  previous += ".old";
  return previous;
}

// A missing file counts as removed. `error` is set only when the result is false.
bool remove_if_present(const fs::path& path, int& error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = errno;
  return false;
}

// A new file at `path` holding `bytes` with `mode`, flushed to the disk. Whatever was at `path` goes
// first, so neither its mode nor a link planted there carries over.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  int error = 0;
  if (!remove_if_present(path, error)) return std::unexpected(errno_text("cannot remove", path, error));
  // O_EXCL makes the open fail if something reappeared at the path after the removal, and
  // O_NOFOLLOW refuses a link there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text("cannot create", path, errno));
  auto fail = [&](std::string_view what) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(errno_text(what, path, saved));
  };
  // The umask may have taken bits away.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  // write may take fewer bytes than offered: with 10 left and 6 written, the next round offers the
  // last 4. A call interrupted by a signal is repeated with the same bytes.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The contents must reach the disk before the caller renames the file into place; otherwise a
  // power loss could leave the target's name on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) return std::unexpected(errno_text("cannot close", path, errno));
  return {};
}

// Makes the renames in `directory` durable. The rename has happened either way, so a failure here
// changes nothing the caller can act on.
void flush_directory(const fs::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The trial copy's name, beside the program and distinct per process: "/opt/agent.bin" with pid 42
// gives "/opt/.velkor-update-check-42.bin".
fs::path staging_path(const fs::path& program, long pid) {
  std::string name = std::string(kStagingPrefix) + std::to_string(pid);
  name += program.extension().string();
  return program.parent_path() / name;
}

// Runs the program with --version under a time limit; it must exit successfully and the version
// read from its output must equal the expected text. Both the staged copy and the installed file
// are checked this way.
std::expected<void, UpdateError> check_installed_version(const fs::path& program,
                                                         std::string_view expected_version) {
  auto probe = run_version_probe(program, kVersionCheckTimeout);
  if (!probe)
    return std::unexpected(UpdateError::because("cannot run the installed binary", std::move(probe.error())));
  if (!probe->succeeded) {
    return std::unexpected(
        UpdateError{fmt::format("installed binary exited with {} on --version", probe->status), {}});
  }
  auto reported = client_core::reported_version(probe->standard_output);
  if (!reported) return std::unexpected(UpdateError{reported.error().text(), {}});
  if (*reported != expected_version) {
    return std::unexpected(UpdateError{
        fmt::format(
            "installed binary reports v{}, expected v{}; the release artifact disagrees with its manifest",
            *reported, expected_version),
        {}});
  }
  return {};
}

// Accepts the new file by dropping the old one's second name. The result is ignored: a leftover is
// removed by the next replacement before it needs that name.
void ProgramReplacement::keep() const {
  ::unlink(previous_.c_str());
}

// Renames the old file over the new one in one step, so the target's name is never missing. It
// needs the `.old` name, so it cannot follow keep().
std::expected<void, UpdateError> ProgramReplacement::restore() const {
  if (::rename(previous_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(UpdateError{fmt::format("cannot put {} back as {}: {}", previous_.string(),
                                                   target_.string(), std::strerror(errno)),
                                       {}});
  }
  flush_directory(target_.parent_path());
  return {};
}

// Puts `bytes` at `target` by renaming a finished temporary file over it. The file is never
// written in place, so a running program keeps executing its old contents. The target must already
// exist, since its mode is copied and its file is linked. On success the old file remains under
// `previous` until the caller calls keep() or restore().
std::expected<ProgramReplacement, UpdateError> replace_running_binary(const fs::path& target,
                                                                      std::string_view bytes,
                                                                      std::string_view hint) {
  auto fail = [&](std::string cause) {
    return std::unexpected(
        UpdateError::because(fmt::format("cannot replace {} ({})", target.string(), hint), std::move(cause)));
  };
  std::error_code made;
  fs::create_directories(target.parent_path(), made);
  if (made) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), made.message()));
  auto mode = file_mode(target);
  if (!mode) return fail(std::move(mode.error()));

  const fs::path temporary = temporary_path(target);
  const fs::path previous = previous_path(target);
  if (auto written = write_new_file(temporary, bytes, *mode); !written)
    return fail(std::move(written.error()));
  int error = 0;
  // link does not overwrite, so a file left from an earlier replacement has to go first.
  if (!remove_if_present(previous, error)) {
    ::unlink(temporary.c_str());
    return fail(errno_text("cannot remove", previous, error));
  }
  // A second name for the current file, so that the target's name never stands empty.
  if (::link(target.c_str(), previous.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return fail(errno_text("cannot keep the current file as", previous, saved));
  }
  // If this fails the target still names the old file, so both helper names can go without loss.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(previous.c_str());
    ::unlink(temporary.c_str());
    return fail(errno_text("cannot rename the new file to", target, saved));
  }
  flush_directory(target.parent_path());
  return ProgramReplacement(target, previous);
}

// Installs the file, then runs it under its final name. On a failed check the old file is put back
// and the check's error is returned; if that fails too, the error carries both causes.
std::expected<void, UpdateError> install_program_file(const fs::path& target, std::string_view bytes,
                                                      std::string_view hint,
                                                      std::string_view expected_version) {
  auto replaced = replace_running_binary(target, bytes, hint);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  auto checked = check_installed_version(target, expected_version);
  if (checked) {
    replaced->keep();
    return {};
  }
  if (auto restored = replaced->restore(); !restored) {
    return std::unexpected(UpdateError::because(
        checked.error().text() + "; putting the previous program back failed too", restored.error().text()));
  }
  return std::unexpected(std::move(checked.error()));
}

std::expected<void, UpdateError> stage_update_binary(const fs::path& program, std::string_view bytes,
                                                     std::string_view expected_version) {
  constexpr std::string_view kCannotStage = "cannot stage the downloaded binary for verification";
  const fs::path staged = staging_path(program, static_cast<long>(::getpid()));
  auto mode = file_mode(program);
  if (!mode) return std::unexpected(UpdateError::because(std::string(kCannotStage), std::move(mode.error())));
  // An empty placeholder, because replace_running_binary needs an existing target to take the mode
  // from and to link. O_EXCL refuses a name already in use.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, *mode);
  if (fd < 0) {
    return std::unexpected(
        UpdateError::because(std::string(kCannotStage), errno_text("cannot create", staged, errno)));
  }
  // Executable whatever the umask: the trial run needs the program's own mode.
  const bool moded = ::fchmod(fd, *mode) == 0;
  const int mode_error = errno;
  ::close(fd);
  if (!moded) {
    ::unlink(staged.c_str());
    return std::unexpected(UpdateError::because(std::string(kCannotStage),
                                                errno_text("cannot set the mode of", staged, mode_error)));
  }

  // Run as a lambda so that each of its outcomes passes through the unlink below.
  auto result = [&]() -> std::expected<void, UpdateError> {
    auto replaced = replace_running_binary(staged, bytes, kStagingHint);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    // What was replaced is only the empty placeholder, so there is nothing to restore if the check
    // fails.
    replaced->keep();
    return check_installed_version(staged, expected_version);
  }();
  ::unlink(staged.c_str());
  return result;
}

std::expected<fs::path, UpdateError> running_program_path() {
  char buffer[PATH_MAX + 1];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (size < 0) return std::unexpected(UpdateError{errno_text("cannot read", "/proc/self/exe", errno), {}});
  // readlink adds no terminating zero, hence the view built from the returned size.
  std::string_view path(buffer, static_cast<std::size_t>(size));
  // Once the running file is unlinked or replaced, the kernel shows "/opt/agent (deleted)";
  // cutting the mark gives back "/opt/agent".
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  return fs::path(path);
}

}  // namespace velkor::compute_core
