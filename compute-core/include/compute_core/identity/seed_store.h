#pragma once

// Where the machine key's seed lives: the operating system's credential store, never the state file.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "compute_core/identity/store_error.h"
#include "platform/credential_store.h"

namespace velkor::compute_core {

// The credential-store entries of this application.
inline constexpr std::string_view kKeyringService = "com.velkor.desktop";
// The machine key's seed in NKeys text form.
inline constexpr std::string_view kSeedAccount = "machine-nkey-seed";
// Present only for the instant of a probe, holding kProbeText.
inline constexpr std::string_view kProbeAccount = "machine-nkey-seed-probe";
inline constexpr std::string_view kProbeText = "probe";

// Keeps the machine key's seed. Every call blocks on the credential store: run it on a blocking
// thread (or the enrolment and recovery tasks), never on the asynchronous workers.
class MachineSeedStore {
 public:
  virtual ~MachineSeedStore() = default;

  // The stored seed, or none when there is no entry.
  virtual std::expected<std::optional<std::string>, StoreError> read_seed() = 0;
  // Stores the seed, replacing an earlier one.
  virtual std::expected<void, StoreError> write_seed(std::string_view seed) = 0;
  // Removes the seed; a missing one counts as removed.
  virtual std::expected<void, StoreError> delete_seed() = 0;
  // Whether the store takes a secret at all: writes and removes a probe entry.
  virtual std::expected<void, StoreError> probe() = 0;
};

// One entry of the credential store under kKeyringService. The store itself is reached by each
// operation; one that cannot be reached fails with CredentialStoreError::Kind::kUnavailable.
class KeyringEntry {
 public:
  KeyringEntry(std::shared_ptr<platform::CredentialStore> store, std::string_view account)
      : store_(std::move(store)), account_(account) {}

  std::expected<std::optional<std::string>, platform::CredentialStoreError> read() const;
  std::expected<void, platform::CredentialStoreError> write(std::string_view secret) const;
  std::expected<void, platform::CredentialStoreError> remove() const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string account_;
};

// An entry for `account` in the platform's credential store, which the first call makes and the
// process then shares.
KeyringEntry keyring_entry(std::string_view account);

// The credential-store operations of KeyringSeedStore; each opens a fresh entry.
std::expected<std::optional<std::string>, StoreError> keyring_read_seed();
std::expected<void, StoreError> keyring_write_seed(std::string_view seed);
std::expected<void, StoreError> keyring_delete_seed();
std::expected<void, StoreError> keyring_probe();

// The machine seed store over the operating system's credential store. Holds no data.
class KeyringSeedStore final : public MachineSeedStore {
 public:
  std::expected<std::optional<std::string>, StoreError> read_seed() override { return keyring_read_seed(); }
  std::expected<void, StoreError> write_seed(std::string_view seed) override {
    return keyring_write_seed(seed);
  }
  std::expected<void, StoreError> delete_seed() override { return keyring_delete_seed(); }
  std::expected<void, StoreError> probe() override { return keyring_probe(); }
};

}  // namespace velkor::compute_core
