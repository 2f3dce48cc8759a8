#pragma once

// The runtime pin store: per desk container, the runtime version chosen for it (`pending`) and the
// one known to be written into it (`confirmed`); for the Compute, the version of the latest finished
// fill (`.current`). Blocking file work: call only on a blocking thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "container/file_lock.h"
#include "runtime/clock.h"

namespace velkor::compute_core::docker {

inline constexpr std::string_view kPinStoreLockName = ".lock";
inline constexpr std::string_view kCurrentRuntimeName = ".current";
// Waits of the store lock and of a desk's runtime lock.
inline constexpr std::chrono::seconds kPinStoreLockWait{5};
inline constexpr std::chrono::seconds kDeskRuntimeLockWait{30};
// Store files are a few dozen bytes; anything larger is not one.
inline constexpr std::size_t kMaxPinFileBytes = 4096;

struct PinStoreError {
  enum class Kind {
    kInvalidData,  // the store's own complaints: "runtime pins: {subject} {complaint}"
    kIo,           // the system's error, unchanged
  };
  Kind kind;
  std::string message;
};

struct RuntimePins {
  std::optional<std::string> confirmed;
  std::optional<std::string> pending;
  bool operator==(const RuntimePins&) const = default;
};

// 1 to 64 bytes of ASCII letters, digits, '+', '-' and '.', beginning with a digit, without "..".
bool is_runtime_version(std::string_view text);

// Exactly 64 characters of 0-9 a-f.
bool is_container_id(std::string_view text);

// Makes the store directory (mode 0700) when missing; refuses a link or non-directory.
std::expected<void, PinStoreError> ensure_pin_store_dir(const std::filesystem::path& store);

// The contents of a store file (at most 4 KiB), none when it is missing; a directory or link fails
// with "{name} is not a regular file".
std::expected<std::optional<std::string>, PinStoreError> open_pin_file(const std::filesystem::path& store,
                                                                       std::string_view name);

// Takes the exclusive lock on a store file, creating it; none when `wait` ran out first.
std::expected<std::optional<LockedFile>, PinStoreError> lock_pin_file(const std::filesystem::path& store,
                                                                      std::string_view name,
                                                                      runtime::Clock::duration wait,
                                                                      const runtime::Clock& clock);
// The store lock ".lock" (5 s) and a desk's runtime lock "{container id}.lock" (30 s).
std::expected<std::optional<LockedFile>, PinStoreError> lock_pin_store(const std::filesystem::path& store,
                                                                       const runtime::Clock& clock);
std::expected<std::optional<LockedFile>, PinStoreError> lock_desk_runtime(const std::filesystem::path& store,
                                                                          std::string_view container_id,
                                                                          const runtime::Clock& clock);

// Parses record contents; errors name `container_id` as their subject.
std::expected<RuntimePins, PinStoreError> parse_runtime_pins_text(std::string_view container_id,
                                                                  std::string_view text);
std::expected<std::optional<RuntimePins>, PinStoreError> parse_runtime_pins(
    const std::filesystem::path& store, std::string_view container_id);
// Parses `.current` contents: one version and a line feed.
std::expected<std::string, PinStoreError> parse_current_runtime_text(std::string_view text);
std::expected<std::optional<std::string>, PinStoreError> read_current_runtime(
    const std::filesystem::path& store);

// "confirmed {v}\n" then "pending {v}\n", each when present.
std::string format_runtime_pins(const RuntimePins& pins);
// Replaces the record in one step (removes it when both slots are absent), then flushes the store
// directory. A failed write leaves the old record and no temporary file.
std::expected<void, PinStoreError> write_runtime_pins(const std::filesystem::path& store,
                                                      std::string_view container_id, const RuntimePins& pins);

}  // namespace velkor::compute_core::docker
