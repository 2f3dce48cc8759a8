// The executor's steps that the start, the reconcile pass and the removals share. Each works on the
// executor's state only; none holds a lock across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compute_core/container/container_executor.h"
#include "container/create_request.h"
#include "container/engine_information.h"
#include "container/host_config.h"
#include "container/image_pull.h"
#include "container/inspected_container.h"

namespace velkor::compute_core::container {

template <class T>
using Step = boost::asio::awaitable<std::expected<T, InstanceError>>;

inline InstanceError plain(std::string text) {
  return InstanceError{std::move(text), std::nullopt};
}
inline std::unexpected<InstanceError> fail(std::string text,
                                           std::optional<RuntimeErrorReason> reason = std::nullopt) {
  return std::unexpected(InstanceError{std::move(text), reason});
}

// Request values are built outside the coroutines: g++ 12 mishandles brace-initialised lists in them.
inline engine::DockerRequest info_request() {
  engine::DockerRequest request;
  request.path = {"info"};
  return request;
}
// {method} /volumes/{volume}.
inline engine::DockerRequest volume_request(std::string method, std::string volume) {
  engine::DockerRequest request;
  request.method = std::move(method);
  request.path = {"volumes", std::move(volume)};
  return request;
}
// GET /{kind}/{name}/json.
inline engine::DockerRequest inspect_request(std::string_view kind, std::string name) {
  engine::DockerRequest request;
  request.path = {std::string(kind), std::move(name), "json"};
  return request;
}

// --- Instance volumes and slug holders

// Refuses (`slug_held`) when another Instance's container on the workspace network holds the entry's
// slug.
Step<void> check_slug_holders(ContainerExecutor& executor, const RuntimeContractEntry& entry);
// The volume mounted at the entry's `dataVolume` / `agentVolume` path, made or accepted; its name.
Step<std::string> ensure_data_volume(ContainerExecutor& executor, const RuntimeContractEntry& entry);
Step<std::string> ensure_agent_volume(ContainerExecutor& executor, const RuntimeContractEntry& entry);

// --- Declared volumes

// Named, recorded volumes for the image's declared paths (adopting a predecessor's anonymous ones),
// in ascending order of the container path. `predecessor` is the container name when one exists.
Step<std::vector<DeclaredMount>> ensure_declared_volumes(ContainerExecutor& executor, std::string instance_id,
                                                         std::optional<std::string> predecessor,
                                                         std::string image_id,
                                                         std::set<std::string> reserved_paths);

// --- Inspection, stop, start and removal

// GET /containers/{name}/json, read strictly; none when no such container exists. Any other failure:
// "inspect {} failed: {}".
Step<std::optional<InspectedInstanceContainer>> inspect_container(ContainerExecutor& executor,
                                                                  std::string name);
// The same, with the answer's text for readers of fields the strict reading leaves out.
struct ContainerInspection {
  InspectedInstanceContainer container;
  std::string body;
};
Step<std::optional<ContainerInspection>> inspect_container_answer(ContainerExecutor& executor,
                                                                  std::string name);
// Removes the container (kills a running one in the same request); a missing container counts as
// removed. "remove {} failed: {}".
Step<void> remove_container(ContainerExecutor& executor, std::string name_or_id);
// POST /containers/{name}/start. "start {} failed: {}" with `start_failed`.
Step<void> start_container(ContainerExecutor& executor, std::string name_or_id);
// The engine's storage class, from GET /info and GET /version.
boost::asio::awaitable<StorageClass> engine_storage(ContainerExecutor& executor);

// --- The disk guard

// The longest a start waits for the reading it asked for.
inline constexpr std::chrono::seconds kDiskAdmissionWait{2};

// While the guard is in force: a low disk refuses the start (`disk_low`). Without a fresh reading the
// start asks for one (once per reading generation among concurrent starts) and waits for it up to
// 2 s; still none refuses it too, as no reading is no sign of room.
Step<void> admit_by_disk(ContainerExecutor& executor, std::shared_ptr<DiskGuard> guard);

// --- Hardware and the image pull

// What the host could lend a desk now: the device probe, and the engine's runtimes when the host has
// the NVIDIA control device (one GET /info at most; a failure is logged and lends no NVIDIA GPU).
boost::asio::awaitable<LendableHardware> detect_lendable_hardware(ContainerExecutor& executor);

// Pulls `reference` with the token's registry credentials when given, recording the layer progress
// under `instance_id` in the starts map; the digest the pull reported, if a valid one came.
boost::asio::awaitable<std::expected<std::optional<std::string>, PullError>> pull_for_instance(
    ContainerExecutor& executor, std::string reference, std::optional<RegistryPullToken> token,
    std::string instance_id);

}  // namespace velkor::compute_core::container
