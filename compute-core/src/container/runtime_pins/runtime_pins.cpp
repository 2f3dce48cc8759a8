/*
 * Keeps the runtime versions of containers as small text files in one store directory, with the
 * container ID as the file name. Reads pass from a bounded file read to a strict parser, so a
 * missing file is an empty answer while a malformed one is an error. Writes go through a temporary
 * file and a rename, followed by a directory flush. The read and write functions take no lock
 * themselves; callers that need several steps to hold together take one of the locks first.
 */
#include "container/runtime_pins.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/files.h"
#include "container/private_files.h"
#include "container/text_checks.h"

namespace velkor::compute_core::docker {
namespace {

PinStoreError invalid(std::string_view subject, std::string_view complaint) {
  return {PinStoreError::Kind::kInvalidData, fmt::format("runtime pins: {} {}", subject, complaint)};
}

PinStoreError io(std::string message) {
  return {PinStoreError::Kind::kIo, std::move(message)};
}

std::expected<void, PinStoreError> check_container_id(std::string_view container_id) {
  // The ID becomes part of a path, so it is checked before any join: 64 hex digits can contain
  // neither a slash nor a dot.
  if (!is_container_id(container_id))
    return std::unexpected(invalid("a container ID", "is not 64 lowercase hex digits"));
  return {};
}

// The finishing step after a rename or removal: the store directory's entries reach the disk.
std::expected<void, PinStoreError> finish_change(const std::filesystem::path& store) {
  // The rename or removal has already happened at this point, so an error means the change may not
  // survive a crash, not that the old record is still there.
  if (auto synced = sync_directory(store); !synced) return std::unexpected(io(std::move(synced.error())));
  return {};
}

}  // namespace

bool is_runtime_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // "1.2.3+b4" passes, while "v1.2" fails here and "1..2" fails on the next line. As blanks and
  // line feeds are also refused, a version always fits into one record line.
  if (text.front() < '0' || text.front() > '9') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  });
}

bool is_container_id(std::string_view text) {
  return is_lower_hex(text, 64);
}

std::expected<void, PinStoreError> ensure_pin_store_dir(const std::filesystem::path& store) {
  if (auto made = ensure_private_dir(store, "runtime pins: the store is not a directory"); !made) {
    return std::unexpected(io(std::move(made.error())));
  }
  return {};
}

std::expected<std::optional<std::string>, PinStoreError> open_pin_file(const std::filesystem::path& store,
                                                                       std::string_view name) {
  auto contents = common::read_bounded_regular_file(store / name, kMaxPinFileBytes);
  if (contents) return std::move(*contents);
  switch (contents.error().kind) {
    // A file that was never written is a normal state of the store, so it gives an empty optional
    // and not an error.
    case common::FileReadErrorKind::kNotFound:
      return std::optional<std::string>();
    case common::FileReadErrorKind::kNotRegular:
      return std::unexpected(invalid(name, "is not a regular file"));
    case common::FileReadErrorKind::kTooLarge:
      return std::unexpected(invalid(name, fmt::format("is larger than {} bytes", kMaxPinFileBytes)));
    case common::FileReadErrorKind::kIo:
      break;
  }
  return std::unexpected(io(std::move(contents.error().message)));
}

std::expected<std::optional<LockedFile>, PinStoreError> lock_pin_file(const std::filesystem::path& store,
                                                                      std::string_view name,
                                                                      runtime::Clock::duration wait,
                                                                      const runtime::Clock& clock) {
  // Three outcomes must be told apart: a held lock, an empty optional when the wait ran out, and
  // an error. Testing only the outer result would mistake a timeout for a lock.
  auto locked = lock_whole_file(store / name, wait, clock);
  if (locked) return std::move(*locked);
  if (locked.error().kind == LockFileError::Kind::kNotRegular) {
    return std::unexpected(invalid(name, "is not a regular file"));
  }
  return std::unexpected(io(std::move(locked.error().message)));
}

std::expected<std::optional<LockedFile>, PinStoreError> lock_pin_store(const std::filesystem::path& store,
                                                                       const runtime::Clock& clock) {
  return lock_pin_file(store, kPinStoreLockName, kPinStoreLockWait, clock);
}

std::expected<std::optional<LockedFile>, PinStoreError> lock_desk_runtime(const std::filesystem::path& store,
                                                                          std::string_view container_id,
                                                                          const runtime::Clock& clock) {
  if (auto checked = check_container_id(container_id); !checked) return std::unexpected(checked.error());
  // The lock has its own file beside the record because write_runtime_pins replaces the record by
  // rename, and a lock on the record would stay with the replaced file.
  return lock_pin_file(store, fmt::format("{}.lock", container_id), kDeskRuntimeLockWait, clock);
}

std::expected<RuntimePins, PinStoreError> parse_runtime_pins_text(std::string_view container_id,
                                                                  std::string_view text) {
  RuntimePins pins;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    // Each record line ends in a line feed, so a text without one may be cut short, and its last
    // version could be a mere prefix of the real one.
    if (lf == std::string_view::npos) return std::unexpected(invalid(container_id, "ends without a newline"));
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos)
      return std::unexpected(invalid(container_id, "holds a line that is no record"));
    // Only the first blank separates: "pending 1.2" gives the slot "pending" and the version
    // "1.2". A second blank would end up in the version and be refused there.
    const std::string_view slot_name = line.substr(0, blank);
    const std::string_view version = line.substr(blank + 1);
    // Picks the field to fill, so that both slots share the checks below; an unknown name leaves
    // the pointer null.
    std::optional<std::string>* slot = slot_name == "confirmed" ? &pins.confirmed
                                       : slot_name == "pending" ? &pins.pending
                                                                : nullptr;
    if (slot == nullptr || !is_runtime_version(version)) {
      return std::unexpected(invalid(container_id, "holds a line that is no record"));
    }
    // A repeated slot is refused even with equal versions, rather than letting the last line win.
    if (slot->has_value()) return std::unexpected(invalid(container_id, "names one slot twice"));
    *slot = std::string(version);
  }
  // Reached with no slot set only for empty text. The writer removes a record instead of emptying
  // it, so an empty file is not one of its own.
  if (!pins.confirmed && !pins.pending) return std::unexpected(invalid(container_id, "is empty"));
  return pins;
}

std::expected<std::optional<RuntimePins>, PinStoreError> parse_runtime_pins(
    const std::filesystem::path& store, std::string_view container_id) {
  if (auto checked = check_container_id(container_id); !checked) return std::unexpected(checked.error());
  auto contents = open_pin_file(store, container_id);
  if (!contents) return std::unexpected(std::move(contents.error()));
  // No file means no pins, which differs from the error an empty file gives.
  if (!*contents) return std::optional<RuntimePins>();
  auto pins = parse_runtime_pins_text(container_id, **contents);
  if (!pins) return std::unexpected(std::move(pins.error()));
  return std::move(*pins);
}

std::expected<std::string, PinStoreError> parse_current_runtime_text(std::string_view text) {
  // The line feed is tested first, which also keeps size() - 1 from wrapping on empty text.
  // "1.2\n" gives "1.2"; "\n" and "1.2\n\n" are refused, as what remains is no version.
  if (!text.ends_with('\n') || !is_runtime_version(text.substr(0, text.size() - 1))) {
    return std::unexpected(invalid(kCurrentRuntimeName, "is not one version"));
  }
  return std::string(text.substr(0, text.size() - 1));
}

std::expected<std::optional<std::string>, PinStoreError> read_current_runtime(
    const std::filesystem::path& store) {
  auto contents = open_pin_file(store, kCurrentRuntimeName);
  if (!contents) return std::unexpected(std::move(contents.error()));
  if (!*contents) return std::optional<std::string>();
  auto version = parse_current_runtime_text(**contents);
  if (!version) return std::unexpected(std::move(version.error()));
  return std::move(*version);
}

// With both slots absent this gives empty text, which the parser refuses, so write_runtime_pins
// handles that case before calling it.
std::string format_runtime_pins(const RuntimePins& pins) {
  std::string text;
  if (pins.confirmed) text += fmt::format("confirmed {}\n", *pins.confirmed);
  if (pins.pending) text += fmt::format("pending {}\n", *pins.pending);
  return text;
}

std::expected<void, PinStoreError> write_runtime_pins(const std::filesystem::path& store,
                                                      std::string_view container_id,
                                                      const RuntimePins& pins) {
  if (auto checked = check_container_id(container_id); !checked) return std::unexpected(checked.error());
  const auto record = store / container_id;
  if (!pins.confirmed && !pins.pending) {
    if (::unlink(record.c_str()) != 0) {
      // A record that is already gone is the wanted result, and with no entry changed there is
      // nothing to flush.
      if (errno == ENOENT) return {};
      return std::unexpected(io(file_error("remove", record, errno)));
    }
    return finish_change(store);
  }
  // Checked before any file is touched, so a value that parse_runtime_pins_text would refuse
  // cannot replace a readable record.
  if ((pins.confirmed && !is_runtime_version(*pins.confirmed)) ||
      (pins.pending && !is_runtime_version(*pins.pending))) {
    return std::unexpected(invalid(container_id, "would hold no version"));
  }
  // The temporary file lies in the store so the rename stays within one file system. The process
  // ID keeps two processes apart, but two writers of the same container within one process share
  // the name, and the exclusive create lets only one of them through at a time.
  const auto temp = store / fmt::format(".tmp-{}-{}", container_id, ::getpid());
  if (auto replaced = replace_file_exclusively(temp, record, format_runtime_pins(pins)); !replaced) {
    return std::unexpected(io(std::move(replaced.error())));
  }
  return finish_change(store);
}

}  // namespace velkor::compute_core::docker
