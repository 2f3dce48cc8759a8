/*
 * Builds the JSON that both commands and events use for the compute status and reachability. The
 * status is a choice of alternatives, and the "state" key tells the reader which other keys to
 * expect.
 */
#include "commands/interface_values.h"

#include <string>

namespace velkor::app {

nlohmann::ordered_json compute_status_json(const compute_core::ComputeStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Running and failed are tested by name, and whatever is neither falls through to
  // "not_enrolled". A further alternative would need its own branch here to be told apart.
  if (const auto* running = status.get_if<compute_core::ComputeStatus::Running>()) {
    const auto& identity = running->identity;
    out["state"] = "running";
    out["identity"] = nlohmann::ordered_json{{"compute_id", identity.compute_id},
                                             {"org_id", identity.org_id},
                                             {"workspace_id", identity.workspace_id},
                                             {"public_nkey", identity.public_nkey},
                                             {"api_origin", identity.api_origin}};
  } else if (const auto* failed = status.get_if<compute_core::ComputeStatus::Failed>()) {
    out["state"] = "failed";
    out["failure"] = client_core::command_error_to_value(failed->failure);
    out["needs_recovery"] = failed->needs_recovery;
  } else {
    out["state"] = "not_enrolled";
  }
  return out;
}

nlohmann::ordered_json reachability_json(compute_core::Reachability reachability) {
  return std::string(compute_core::reachability_text(reachability));
}

}  // namespace velkor::app
