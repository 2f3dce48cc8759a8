// How far the start of an Instance has come, and the container executor's table of the starts under
// way that the runtime sync reads while a reconcile pass runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::compute_core {

enum class StartStage { kPulling, kCreating, kStarting };

// "pulling" (image pull), "creating" (container create), "starting" (container start).
std::string_view wire_text(StartStage stage);

struct StartProgress {
  StartStage stage = StartStage::kPulling;
  std::optional<std::uint32_t> layers_done;
  std::optional<std::uint32_t> layers;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> total_bytes;

  // Equal when every count and its presence agree.
  bool operator==(const StartProgress&) const = default;
};

// Instance id -> progress, ordered by id.
using StartProgressMap = std::map<std::string, StartProgress>;

// The starts under way: a start sets and updates its entry while it runs and removes it when it ends.
// Thread-safe; the lock is held only for one short synchronous step, never across an await.
class StartProgressTable {
 public:
  void set(const std::string& instance_id, const StartProgress& progress);
  void remove(const std::string& instance_id);

  // Runs `f` with the map under the table's lock and answers what it returns.
  template <class F>
  auto with_starts(F f) {
    std::lock_guard lock(mutex_);
    return f(starts_);
  }

 private:
  std::mutex mutex_;
  StartProgressMap starts_;
};

}  // namespace velkor::compute_core
