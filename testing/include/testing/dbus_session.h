#pragma once

// A private D-Bus session bus for tests.
//
// The bus runs from testing/dbus/session-bus.conf, a configuration without service directories, so
// nothing is started on demand behind a test's back (the desktop's keyring daemon would otherwise be
// activated by the first call to the secret service). While the object lives, DBUS_SESSION_BUS_ADDRESS points
// at the bus: create it before anything GLib connects to a session bus, or GLib starts a bus of its own that
// outlives the test. The destructor stops the daemon by pid and restores the previous value. Changing the
// environment is not thread-safe: create and destroy it while no other thread of the test reads the
// environment.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace velkor::testing {

class DbusSession {
 public:
  static std::expected<std::unique_ptr<DbusSession>, std::string> start();

  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;
  ~DbusSession();

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // The bus's own temporary directory (configuration, socket, logs of the calls below).
  const std::filesystem::path& directory() const { return directory_.path(); }

  // Calls a method on this bus with `gdbus call` and gives its printed answer, or the error it printed.
  // `method` is "interface.Method"; `args` are GVariant texts, one per argument.
  std::expected<std::string, std::string> call(const std::string& destination, const std::string& object_path,
                                               const std::string& method,
                                               const std::vector<std::string>& args = {}) const;
  // Whether `name` has an owner on this bus now.
  bool name_has_owner(const std::string& name) const;
  // Waits up to `timeout` for `name` to get an owner.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  DbusSession(ScratchDir directory, std::string address, pid_t pid,
              std::optional<std::string> previous_address)
      : directory_(std::move(directory)),
        address_(std::move(address)),
        pid_(pid),
        previous_address_(std::move(previous_address)) {}

  ScratchDir directory_;
  std::string address_;
  pid_t pid_;
  std::optional<std::string> previous_address_;
};

}  // namespace velkor::testing
