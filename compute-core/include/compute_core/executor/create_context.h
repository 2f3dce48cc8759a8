// The platform access the reconcile pass lends an executor's `start_instance` when a container must
// be made or remade: with it the executor asks the platform for a registry pull token and a
// create-time bootstrap grant for that Instance.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_records.h"
#include "compute_core/platform_access/instance_platform_access.h"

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

  // The handle for this start: the pass's client and token (an empty token sends no bearer), the
  // entry's id and image and the registry host.
  InstancePlatformAccess platform_access() const;

  // The two platform calls of a start; a failure is the start's failure, with the runtime report's
  // reason the platform access chose.
  boost::asio::awaitable<std::expected<std::optional<RegistryPullToken>, InstanceError>>
  request_registry_pull_token() const;
  boost::asio::awaitable<std::expected<CreateExchange, InstanceError>> request_create_exchange() const;
};

// A failed platform call as the executor's start failure: the same detail, and "unauthorized" or
// "connection_unavailable" as the reason (none stays none).
InstanceError instance_error(const StartFailure& failure);

}  // namespace velkor::compute_core
