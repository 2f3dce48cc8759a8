// The platform access the reconcile pass lends an executor's `start_instance` when a container must
// be made or remade: with it the executor asks the platform for a registry pull token and a
// create-time bootstrap grant for that Instance.
#pragma once

#include <optional>
#include <string>

#include "client_core/api_origin.h"
#include "compute_core/runtime/contract.h"

namespace velkor::compute_core {

// The platform API handle and the API access token a pass holds; the token is never logged.
struct PlatformAccess {
  client_core::ApiClient api;
  std::string access_token;
};

struct CreateContext {
  PlatformAccess platform;
  // The contract's `registryHost`.
  std::optional<std::string> registry_host;
  // The entry being started.
  RuntimeContractEntry entry;
};

}  // namespace velkor::compute_core
