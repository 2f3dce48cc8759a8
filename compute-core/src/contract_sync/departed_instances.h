// The two clean-ups of every runtime sync pass: removing the Instances an executor still manages
// but the contract no longer names, and removing the declared volumes of Instances the platform
// confirms are archived (asked through the placement query). Both log their own failures (target
// `velkor_compute_core::daemon`) and keep no state between passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "compute_core/contract/contract.h"
#include "compute_core/executor/instance_executor.h"

namespace velkor::compute_core {

// Ids asked about in one placement query at the most.
inline constexpr std::size_t kMaxPlacementIds = 200;

enum class Placement { kActive, kArchived, kUnknown };

struct PlacementAnswer {
  std::string instance_id;
  Placement placement = Placement::kUnknown;
  // Present for an archived Instance.
  std::optional<std::int64_t> archived_at_unix_ms;
  bool operator==(const PlacementAnswer&) const = default;
};

// Removes one departed Instance through the executor; logs the outcome.
boost::asio::awaitable<void> remove_departed_instance(std::shared_ptr<InstanceExecutor> executor,
                                                      std::string instance_id);

// Removes all of `instance_ids` at once (each as its own task) and waits until every removal ended.
boost::asio::awaitable<void> remove_departed_instances(std::shared_ptr<InstanceExecutor> executor,
                                                       std::vector<std::string> instance_ids);

// `ids` sorted byte-wise, each once, cut into chunks of at most kMaxPlacementIds.
std::vector<std::vector<std::string>> placement_chunks(std::vector<std::string> ids);

// One placement query (POST /api/compute/instances/placement) for at most kMaxPlacementIds ids,
// given sorted and unique.
boost::asio::awaitable<std::expected<std::vector<PlacementAnswer>, client_core::MachineIdentityError>>
query_placement(client_core::ApiClient api, std::optional<std::string> access_token,
                std::vector<std::string> instance_ids);

// The archived-volume sweep of one pass over the contract just read.
boost::asio::awaitable<void> sweep_archived_volumes(client_core::ApiClient api,
                                                    std::optional<std::string> access_token,
                                                    InstanceExecutor& executor,
                                                    const RuntimeContract& contract);

}  // namespace velkor::compute_core
