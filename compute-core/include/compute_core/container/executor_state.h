#pragma once

// What the networks, the runtime-volume checks and the desk start read of the container executor:
// its engine client, its identity, its policy and its desk views. The container executor fills one
// and keeps it for its life; every member is safe to read from any task.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute_core/container/provenance.h"
#include "compute_core/executor/instance_records.h"
#include "compute_core/local_policy/local_policy.h"
#include "engine/docker_client.h"
#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace velkor::compute_core::docker {

// The executor's view of one desk for its runtime pins.
struct DeskPinView {
  std::string container_id;
  std::optional<std::string> recorded_version;
  bool reads_current_fill = false;
};

// A map behind its own lock, held only to copy or replace an entry.
template <class V>
class GuardedMap {
 public:
  std::optional<V> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, V value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, V> values_;
};

// Set once, by the executor's build, from a blocking thread; read by every verification after.
class ProvenanceKeySlot {
 public:
  void set(ProvenanceKeyState state) {
    std::lock_guard lock(mutex_);
    if (!holder_) holder_ = std::move(state);
  }
  ProvenanceKeyHolder get() const {
    std::lock_guard lock(mutex_);
    return holder_;
  }

 private:
  mutable std::mutex mutex_;
  ProvenanceKeyHolder holder_;
};

struct ExecutorState {
  std::shared_ptr<engine::DockerClient> docker;
  std::string compute_id;
  std::string workspace_id;
  std::string workspace_network;  // "velkor-ws-" and the workspace id
  // Added to every network the executor creates, where the object's own labels lack the key.
  std::map<std::string, std::string> common_labels;
  // The person's switches as they are now (only container execution is read here).
  std::function<LocalPolicy()> local_policy = [] { return LocalPolicy{}; };
  // The runtime pin store; none keeps no pins.
  std::optional<std::filesystem::path> pin_store;
  // Instance id -> the id of the desk container that starts on the runtime.
  GuardedMap<std::string> desk_map;
  // Instance id -> the desk's pin view.
  GuardedMap<DeskPinView> pin_view;
  std::shared_ptr<runtime::WatchSender<RuntimeFillState>> runtime_fill;
  ProvenanceKeySlot key_holder;
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
};

// "velkor-ws-{workspace id}".
std::string workspace_network_name(std::string_view workspace_id);

}  // namespace velkor::compute_core::docker
