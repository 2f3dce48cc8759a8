#pragma once

// What the platform says about this machine: its name, organization, workspace and owner. The machine
// stores ids only; the names come from GET /api/compute/identity, asked once per daemon run with the
// run's first usable API token, and live in a watch the interface reads.
//
// Writers of the watch (a description task, the daemon's clear at the start of a run, sign-out's
// clear) hold the description lock while they write. A task belongs to the generation it was
// spawned in; every clear raises the generation before it waits for the lock, so a task of an earlier
// run or of a signed-out identity never publishes, not even with a request already in flight.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client_core/api_origin.h"
#include "common/json.h"
#include "runtime/async_mutex.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"

namespace velkor::desktop_core {

struct NamedRef {
  std::string id;
  std::string name;
  bool operator==(const NamedRef&) const = default;
};

struct MachineOwner {
  std::string user_id;
  std::string display_name;
  std::string email;
  bool operator==(const MachineOwner&) const = default;
};

struct MachineDescription {
  NamedRef compute;
  NamedRef organization;
  NamedRef workspace;
  // None when the platform names no owner.
  std::optional<MachineOwner> owner;
  bool operator==(const MachineDescription&) const = default;
};

// The platform's answer: an object with "compute", "organization" and "workspace" ({"id", "name"},
// both strings) and "owner" (missing, null, or {"userId", "displayName", "email"}, all strings).
// Other keys are ignored. The error names the member and the kind of value, never a value.
std::expected<MachineDescription, common::JsonFieldError> parse_machine_description(
    const nlohmann::json& answer);

// The interface's form (the `machine_description` command, `compute://machine`): `null` while none is
// known, else {"compute":{"id","name"},"organization":{...},"workspace":{...},"owner":null or
// {"userId","displayName","email"}}.
std::string machine_description_interface_json(const std::optional<MachineDescription>& description);

// The supervisor's description watch with its lock and generation; shared with every daemon run.
class MachineDescriptionHandle {
 public:
  using Generation = std::uint64_t;

  MachineDescriptionHandle();
  MachineDescriptionHandle(const MachineDescriptionHandle&) = delete;
  MachineDescriptionHandle& operator=(const MachineDescriptionHandle&) = delete;

  std::optional<MachineDescription> current() const { return sender_.borrow(); }
  // A receiver that has seen the current value; readers never take the lock.
  runtime::WatchReceiver<std::optional<MachineDescription>> subscribe() const { return sender_.subscribe(); }

  // The generation a task spawned now belongs to.
  Generation generation() const { return generation_.load(); }

  // Ends the description of the current run or identity: raises the generation, then empties the
  // watch under the lock (after a task holding it has ended). The daemon calls it when a run starts,
  // sign-out after stopping the daemon.
  boost::asio::awaitable<void> clear();

 private:
  friend boost::asio::awaitable<void> describe_machine(client_core::ApiClient api,
                                                       std::shared_ptr<MachineDescriptionHandle> handle,
                                                       std::string api_token, Generation generation);

  runtime::AsyncMutex<bool> lock_;
  std::atomic<Generation> generation_{0};
  runtime::WatchSender<std::optional<MachineDescription>> sender_;
};

// Asks the platform for the description when none is known and publishes it, unless the handle's
// generation has moved past `generation`. Failures are logged at debug level and leave the watch
// empty, so the next token asks again. Makes at most one request; never fails.
boost::asio::awaitable<void> describe_machine(client_core::ApiClient api,
                                              std::shared_ptr<MachineDescriptionHandle> handle,
                                              std::string api_token,
                                              MachineDescriptionHandle::Generation generation);

// What host access keeps to describe the machine: its API origin and HTTP client, and the handle.
class MachineDescriber {
 public:
  MachineDescriber(client_core::ApiClient api, std::shared_ptr<MachineDescriptionHandle> handle);

  // For each fresh API token: spawns describe_machine in the current generation. The task is not
  // tied to host access or the daemon; the handle may be dropped.
  runtime::JoinHandle<void> on_api_token(const boost::asio::any_io_executor& executor,
                                         std::string api_token) const;

 private:
  client_core::ApiClient api_;
  std::shared_ptr<MachineDescriptionHandle> handle_;
};

}  // namespace velkor::desktop_core
