/*
 * Keeps the machine seed in the operating system's keyring and checks that the keyring accepts
 * writes. Each function builds an entry for one account over a single shared store, runs one
 * operation and turns the platform error into a StoreError. Seed operations report Backend errors,
 * while the probe reports CannotStoreHere, which later becomes a different error code.
 */
#include "compute_core/identity/seed_store.h"

#include <fmt/format.h>

namespace velkor::compute_core {
namespace {

using platform::CredentialStoreError;

// A store that cannot be reached at all is the entry failing to open ("keyring unavailable"); one
// that was reached but refused is the operation's own failure.
StoreError backend_error(const CredentialStoreError& error, std::string_view operation) {
  if (error.kind == CredentialStoreError::Kind::kUnavailable) {
    return StoreError::Backend{fmt::format("keyring unavailable: {}", error.message)};
  }
  return StoreError::Backend{fmt::format("keyring {} failed: {}", operation, error.message)};
}

// Names the service so that the user can find the entry concerned in the keyring.
StoreError cannot_store_here(const CredentialStoreError& error) {
  return StoreError::CannotStoreHere{
      fmt::format("the OS keyring did not take a write (service {}): {}", kKeyringService, error.message)};
}

}  // namespace

std::expected<std::optional<std::string>, CredentialStoreError> KeyringEntry::read() const {
  return store_->read_secret(kKeyringService, account_);
}

std::expected<void, CredentialStoreError> KeyringEntry::write(std::string_view secret) const {
  return store_->write_secret(kKeyringService, account_, secret);
}

std::expected<void, CredentialStoreError> KeyringEntry::remove() const {
  return store_->delete_secret(kKeyringService, account_);
}

// The account selects the entry; the service name is the same for each one.
KeyringEntry keyring_entry(std::string_view account) {
  // Made on first use; stateless between calls, so one serves every thread of the process.
  static const std::shared_ptr<platform::CredentialStore> store = platform::CredentialStore::create();
  return KeyringEntry(store, account);
}

// Success with no value is passed on as it is, so callers must test the optional as well as the
// expected.
std::expected<std::optional<std::string>, StoreError> keyring_read_seed() {
  auto seed = keyring_entry(kSeedAccount).read();
  if (!seed) return std::unexpected(backend_error(seed.error(), "read"));
  return std::move(*seed);
}

std::expected<void, StoreError> keyring_write_seed(std::string_view seed) {
  auto written = keyring_entry(kSeedAccount).write(seed);
  if (!written) return std::unexpected(backend_error(written.error(), "write"));
  return {};
}

std::expected<void, StoreError> keyring_delete_seed() {
  auto removed = keyring_entry(kSeedAccount).remove();
  if (!removed) return std::unexpected(backend_error(removed.error(), "delete"));
  return {};
}

// Uses its own account, so probing never overwrites or removes the seed.
std::expected<void, StoreError> keyring_probe() {
  const auto entry = keyring_entry(kProbeAccount);
  if (auto written = entry.write(kProbeText); !written)
    return std::unexpected(cannot_store_here(written.error()));
  // A failed removal counts as a failed probe: deleting is needed too, and the probe text would
  // remain behind.
  if (auto removed = entry.remove(); !removed) return std::unexpected(cannot_store_here(removed.error()));
  return {};
}

}  // namespace velkor::compute_core
