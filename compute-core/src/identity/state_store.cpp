/*
 * Keeps the state in two places: the metadata in a file, the machine seed in the seed store.
 * Loading checks the file first and then fills in the seed, so a returned state has both; saving
 * writes the seed before the file, and clearing removes the file before the seed. A cached copy of
 * the seed, guarded by a mutex, lets saves with an unchanged seed skip the store.
 */
#include "compute_core/identity/state_store.h"

#include <fmt/format.h>

#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "compute_core/identity/persisted_state.h"

namespace velkor::compute_core {
namespace {

// Zeroes the characters before the reset, because freeing a string leaves its bytes in memory.
// Callers hold `seed_cache_mutex_`.
void forget(std::optional<std::string>& secret) {
  if (secret) common::secure_zero(*secret);
  secret.reset();
}

}  // namespace

ComputeStateStore::ComputeStateStore(std::filesystem::path state_path,
                                     std::shared_ptr<MachineSeedStore> seed_store)
    : state_path_(std::move(state_path)), seed_store_(std::move(seed_store)) {}

std::expected<std::optional<PersistedComputeState>, StoreError> ComputeStateStore::load_persisted_state() {
  auto text = common::read_bounded_regular_file(state_path_, kMaxStateFileBytes);
  if (!text) {
    auto& failure = text.error();
    // No file is a success with an empty optional, so callers can tell "nothing saved" from a
    // failure. The seed store is not consulted in that case.
    if (failure.kind == common::FileReadErrorKind::kNotFound) return std::optional<PersistedComputeState>{};
    if (failure.kind == common::FileReadErrorKind::kTooLarge) {
      return std::unexpected(StoreError::Corrupt{std::move(failure.message)});
    }
    // A link is refused, not followed: whatever it points at is not this store's file.
    return std::unexpected(StoreError::Backend{std::move(failure.message)});
  }
  auto decoded = decode_persisted_state(*text);
  // An older file may still carry a seed in the clear.
  common::secure_zero(*text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  PersistedComputeState state = std::move(*decoded);
  if (state.version != kComputeStateVersion) {
    return std::unexpected(
        StoreError::Corrupt{fmt::format("unsupported compute state file version {}", state.version)});
  }

  auto seed = seed_store_->read_seed();
  if (!seed) return std::unexpected(std::move(seed.error()));
  // The decoded metadata travels inside the error, so the caller still has it although the seed is
  // gone.
  if (!seed->has_value()) {
    return std::unexpected(
        StoreError::MissingMachineKey{fmt::format("compute metadata exists at {} but the OS keyring holds no "
                                                  "machine NKey seed (service {}, user {})",
                                                  state_path_.string(), kKeyringService, kSeedAccount),
                                      std::move(state)});
  }
  {
    std::lock_guard lock(seed_cache_mutex_);
    forget(seed_cache_);
    // A copy, because the original is moved into the returned state below.
    seed_cache_ = **seed;
  }
  common::secure_zero(state.nkey_seed);
  state.nkey_seed = std::move(**seed);
  return std::optional<PersistedComputeState>(std::move(state));
}

std::expected<void, StoreError> ComputeStateStore::save_persisted_state(const PersistedComputeState& state) {
  {
    // Held across the comparison and the credential-store write so two saves cannot both write.
    std::lock_guard lock(seed_cache_mutex_);
    // The seed goes first: if its write fails, the file stays as it was. The cache changes only
    // after a successful write, so a failed seed is tried again by the next save.
    if (!seed_cache_ || *seed_cache_ != state.nkey_seed) {
      auto written = seed_store_->write_seed(state.nkey_seed);
      if (!written) return std::unexpected(std::move(written.error()));
      forget(seed_cache_);
      seed_cache_ = state.nkey_seed;
    }
  }
  auto written =
      common::write_file_atomic(state_path_, encode_persisted_state(state), common::kDefaultFileMode);
  if (!written) return std::unexpected(StoreError::Backend{written.error().text()});
  return {};
}

std::expected<void, StoreError> ComputeStateStore::clear_persisted_state() {
  // With the file gone, a load reports no state even if a later step here fails. Deleting the seed
  // first could leave metadata without its key, which a load reports as an error.
  if (auto removed = common::remove_file_if_exists(state_path_); !removed) {
    return std::unexpected(StoreError::Backend{removed.error().text()});
  }
  // An interrupted atomic write may have left its temporary file behind.
  if (auto removed = common::remove_file_if_exists(common::atomic_write_temp_path(state_path_)); !removed) {
    return std::unexpected(StoreError::Backend{removed.error().text()});
  }
  if (auto deleted = seed_store_->delete_seed(); !deleted) return std::unexpected(std::move(deleted.error()));
  std::lock_guard lock(seed_cache_mutex_);
  forget(seed_cache_);
  return {};
}

std::expected<void, StoreError> ComputeStateStore::probe_seed_store() {
  return seed_store_->probe();
}

}  // namespace velkor::compute_core
