#pragma once

// What a daemon run builds host access from: the executor that serves this desktop, supplied by the
// desktop side and driven by the daemon through the executor interface.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client_core/api_origin.h"
#include "common/nkeys.h"
#include "compute_core/executor/instance_executor.h"
#include "compute_core/identity/compute_identity.h"
#include "compute_core/local_policy/local_policy.h"
#include "runtime/watch.h"

namespace velkor::compute_core {

// What a run builds host access from.
struct HostAccessInputs {
  std::shared_ptr<const common::NKeyPair> machine_key;
  ComputeIdentity identity;
  client_core::ApiClient api;
  // Where viewers' session grants are checked: the API origin + "/api/signaling/platform-jwks".
  std::string session_grant_keys_url;
  std::optional<runtime::WatchReceiver<LocalPolicy>> local_policy;
};

// Builds the run's host access, the executor that serves this desktop. It starts its own
// local-policy watcher and stops it (and waits for it) when told that the daemon stopped.
using HostAccessBuilder = std::function<std::shared_ptr<InstanceExecutor>(HostAccessInputs)>;

}  // namespace velkor::compute_core
