#pragma once

// A real secret service for tests: gnome-keyring's secrets component on a private session bus, with
// its keyrings under a scratch HOME/XDG tree (see ScratchHome, which it holds: HOME and the XDG
// variables point into that tree while it lives). Stopped by pid when destroyed.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

#include "testing/dbus_session.h"
#include "testing/process.h"
#include "testing/scratch_home.h"

namespace velkor::testing {

class SecretService {
 public:
  // Starts the daemon on `bus` (which must outlive it), creating and unlocking its login keyring, the
  // default collection; returns once the service answers on the bus.
  static std::expected<std::unique_ptr<SecretService>, std::string> start(const DbusSession& bus);

  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;
  ~SecretService();

  pid_t pid() const { return daemon_.pid(); }

  // Locks the default collection, as a screen lock or the person would; reading and writing its
  // entries then needs an unlock prompt.
  std::expected<void, std::string> lock_default_collection();
  // Freezes the daemon (SIGSTOP): it stays on the bus but answers nothing. Resumed with `resume`.
  void freeze();
  void resume();
  // Stops the daemon by pid, as a crash or a session's end would; its keyrings stay on disk.
  void stop();
  // Stops the daemon if it runs and starts it again over the same keyrings, the default one unlocked.
  std::expected<void, std::string> restart();

 private:
  SecretService(const DbusSession& bus, std::unique_ptr<ScratchHome> home, ChildProcess daemon)
      : bus_(bus), home_(std::move(home)), daemon_(std::move(daemon)) {}

  const DbusSession& bus_;
  std::unique_ptr<ScratchHome> home_;
  ChildProcess daemon_;
  bool frozen_ = false;
};

}  // namespace velkor::testing
