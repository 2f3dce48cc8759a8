#pragma once

// The tray tests' StatusNotifierWatcher (testing/sni_watcher, a program of its own), driven line by
// line while the test's thread keeps running the GLib default main context, as the shell's loop would:
// the tray under test lives on that context. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

inline constexpr std::chrono::seconds kMainContextWait{20};

// Runs the default main context on this thread until `done` holds or `limit` passes; true when it held.
bool pump_main_context_until(const std::function<bool()>& done,
                             std::chrono::steady_clock::duration limit = kMainContextWait);

// Owns the default main context on this thread for its life, so that this thread counts as the main one.
class MainContextOwner {
 public:
  MainContextOwner();
  ~MainContextOwner();
  MainContextOwner(const MainContextOwner&) = delete;
  MainContextOwner& operator=(const MainContextOwner&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_ = false;
};

class SniWatcher {
 public:
  // Starts the program on the current session bus (DBUS_SESSION_BUS_ADDRESS) and waits for "ready".
  static std::expected<std::unique_ptr<SniWatcher>, std::string> start(
      const std::filesystem::path& stderr_log);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // The next answer line; nothing when none came in time or the program ended.
  std::optional<std::string> line();
  std::optional<std::string> ask(const std::string& command);
  // The menu's entries as "<standard|separator> <enabled 0|1> <label>", top to bottom.
  std::vector<std::string> layout();
  // Asks until the answer is `want` (the item publishes its changes asynchronously).
  bool ask_until(const std::string& command, const std::string& want);

 private:
  SniWatcher(pid_t pid, int to_child, int from_child)
      : pid_(pid), to_child_(to_child), from_child_(from_child) {}

  pid_t pid_;
  int to_child_;
  int from_child_;
  std::string buffer_;
};

}  // namespace velkor::testing
