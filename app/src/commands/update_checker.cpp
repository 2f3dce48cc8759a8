/*
 * Turns the updater's state into the JSON its event carries, with the phase as text.
 */
#include "commands/update_checker.h"

namespace velkor::app {

std::string_view update_phase_text(UpdateState::Phase phase) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new phase; idle leaves the switch for the shared return.
  switch (phase) {
    case UpdateState::Phase::kChecking:
      return "checking";
    case UpdateState::Phase::kInstalling:
      return "installing";
    case UpdateState::Phase::kIdle:
      break;
  }
  return "idle";
}

nlohmann::ordered_json update_state_json(const UpdateState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = update_phase_text(state.phase);
  // Both arms become JSON, so nullptr turns into a JSON null and the key remains.
  out["version"] = state.version ? nlohmann::ordered_json(*state.version) : nullptr;
  out["notes"] = state.notes ? nlohmann::ordered_json(*state.notes) : nullptr;
  out["lastCheckedUnixMs"] =
      state.last_checked_unix_ms ? nlohmann::ordered_json(*state.last_checked_unix_ms) : nullptr;
  out["failure"] = state.failure ? client_core::command_error_to_value(*state.failure) : nullptr;
  return out;
}

}  // namespace velkor::app
