#pragma once

// The one store of the process for `compute-state.json` and the machine key's seed.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute_core/identity/persisted_compute_state.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/store_error.h"

namespace velkor::compute_core {

// Loads, saves and clears the compute state: the record in the state file and the seed in the
// machine seed store. Shared by every caller of the process (hold it in a shared_ptr). Every call
// blocks on the file system and the credential store: run it on a blocking thread or on the
// enrolment and recovery tasks, never on the asynchronous workers.
//
// The seed cache remembers the seed last read from or written to the seed store by this process, so
// that the daemon's saves after each refresh do not rewrite the credential store.
class ComputeStateStore {
 public:
  ComputeStateStore(std::filesystem::path state_path, std::shared_ptr<MachineSeedStore> seed_store);
  virtual ~ComputeStateStore() = default;

  ComputeStateStore(const ComputeStateStore&) = delete;
  ComputeStateStore& operator=(const ComputeStateStore&) = delete;

  // The state with its seed, or none when the machine is not enrolled (no state file; the seed store
  // is then not asked). A state file without a seed in the store is MissingMachineKey, carrying the
  // state as the file held it. A state file that is a link or larger than kMaxStateFileBytes is refused.
  virtual std::expected<std::optional<PersistedComputeState>, StoreError> load_persisted_state();
  // Writes the seed (unless the cache holds the same one), then the file through `compute-state.tmp`.
  // A failed seed write leaves the file untouched.
  virtual std::expected<void, StoreError> save_persisted_state(const PersistedComputeState& state);
  // Removes the state file, a stray temporary file and the seed, in this order, stopping at the first
  // failure; then forgets the cached seed. What is already gone counts as removed.
  virtual std::expected<void, StoreError> clear_persisted_state();
  // Whether the seed store can hold a secret (CannotStoreHere otherwise).
  virtual std::expected<void, StoreError> probe_seed_store();

  const std::filesystem::path& state_path() const { return state_path_; }

 private:
  std::filesystem::path state_path_;
  std::shared_ptr<MachineSeedStore> seed_store_;
  std::mutex seed_cache_mutex_;
  std::optional<std::string> seed_cache_;
};

}  // namespace velkor::compute_core
