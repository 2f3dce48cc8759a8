#pragma once

// The interface's form of the supervisor's values that have none of their own elsewhere; the commands
// answer them and the `compute://` events carry them, so a read and an event agree.

#include <nlohmann/json.hpp>

#include "compute_core/daemon/compute_status.h"
#include "compute_core/reachability/reachability.h"

namespace velkor::app {

// {"state":"not_enrolled"}, {"state":"running","identity":{"compute_id","org_id","workspace_id",
// "public_nkey","api_origin"}} or {"state":"failed","failure":{"code","detail"},"needs_recovery":bool}.
nlohmann::ordered_json compute_status_json(const compute_core::ComputeStatus& status);

// A bare JSON string: "unknown", "reachable" or "unreachable".
nlohmann::ordered_json reachability_json(compute_core::Reachability reachability);

}  // namespace velkor::app
