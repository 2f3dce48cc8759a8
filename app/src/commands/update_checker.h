#pragma once

// The application updater as the commands and the `compute://update` forwarder see it: a shared state
// that can be read at any time and watched, one check at a time, and the install of a pending offer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client_core/command_error.h"
#include "runtime/watch.h"

namespace velkor::app {

struct UpdateState {
  enum class Phase { kIdle, kChecking, kInstalling };

  Phase phase = Phase::kIdle;
  // The offered release, with its notes.
  std::optional<std::string> version;
  std::optional<std::string> notes;
  // When the last check that got a valid answer ended (wall clock, milliseconds since 1970).
  std::optional<std::int64_t> last_checked_unix_ms;
  std::optional<client_core::CommandError> failure;

  bool operator==(const UpdateState&) const = default;
};

// "idle", "checking" or "installing".
std::string_view update_phase_text(UpdateState::Phase phase);

// {"phase","version","notes","lastCheckedUnixMs","failure"}, every key always written, null for an
// absent value.
nlohmann::ordered_json update_state_json(const UpdateState& state);

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;

  // The current state, without waiting.
  virtual UpdateState state() const = 0;
  // A receiver that has seen the current state; every change is published here.
  virtual runtime::WatchReceiver<UpdateState> watch() const = 0;

  // Runs one check and returns when it has ended, or at once while another check runs. Its result
  // goes into the state only; never fails.
  virtual boost::asio::awaitable<void> check() = 0;

  // Installs the pending offer and restarts the application, so it returns only on a refusal or a
  // failure: updateWaitsForSession while a session is live, updateNotApplied without an offer (both
  // leave the state alone), else the failure the state now carries.
  virtual boost::asio::awaitable<std::expected<void, client_core::CommandError>> install() = 0;
};

}  // namespace velkor::app
