#pragma once

// A private PulseAudio server for tests that stop or restart the sound server: a null sink S
// (48 kHz stereo, the default sink, so @DEFAULT_MONITOR@ is S.monitor) on a socket in a fresh
// directory, with its own home and runtime folders. Stopped by pid; restart() brings it back on the
// same socket, as a sound server restarting under its clients would.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "testing/process.h"
#include "testing/scratch_dir.h"

namespace velkor::testing {

class PulseServer {
 public:
  static std::expected<std::unique_ptr<PulseServer>, std::string> start();

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer();

  // The value for PULSE_SERVER: "unix:<dir>/pa.sock".
  const std::string& address() const { return address_; }

  // Stops the server by pid; clients see their connection drop.
  void stop();
  // Stops it if it runs, then starts it again on the same socket and waits until it answers.
  std::expected<void, std::string> restart();

 private:
  PulseServer(ScratchDir directory, std::string address)
      : directory_(std::move(directory)), address_(std::move(address)) {}
  std::expected<void, std::string> launch();

  ScratchDir directory_;
  std::string address_;
  std::optional<ChildProcess> process_;
};

}  // namespace velkor::testing
