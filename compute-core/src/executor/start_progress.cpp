/*
 * Names the start stages by index and keeps the latest progress of each Instance in a table
 * guarded by a mutex.
 */
#include "compute_core/executor/start_progress.h"

#include <array>

namespace velkor::compute_core {

std::string_view wire_text(StartStage stage) {
  static constexpr std::array<std::string_view, 3> kTexts{"pulling", "creating", "starting"};
  return kTexts[static_cast<std::size_t>(stage)];
}

void StartProgressTable::set(const std::string& instance_id, const StartProgress& progress) {
  std::lock_guard lock(mutex_);
  // A second call for the same id replaces the earlier progress.
  starts_.insert_or_assign(instance_id, progress);
}

void StartProgressTable::remove(const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown id does nothing.
  starts_.erase(instance_id);
}

}  // namespace velkor::compute_core
