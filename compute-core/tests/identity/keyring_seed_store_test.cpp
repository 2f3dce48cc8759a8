/*
 * Exercises ComputeStateStore with a KeyringSeedStore on a private D-Bus session and a state file
 * in a scratch directory. The tests cover three settings: a working secret service, one whose
 * default collection is locked, and a bus with no secret service at all. They follow the seed into
 * the keyring and the remaining fields into the file, and check that a keyring failure comes back
 * as an error, not as missing state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/nkeys.h"
#include "compute_core/identity/seed_store.h"
#include "compute_core/identity/state_store.h"
#include "platform/credential_store.h"
#include "support/file_text.h"
#include "testing/dbus_session.h"
#include "testing/scratch_dir.h"
#include "testing/secret_service.h"

namespace velkor::compute_core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test_support::read_text;

// The store against a real secret service (or a bus without one) and a state file in a temporary
// directory.
class KeyringStateStoreTest : public ::testing::Test {
 protected:
  // Only the bus starts here, so a test without a secret service just leaves out
  // start_secret_service(). A fatal failure in SetUp keeps the test body from running with a null
  // bus_.
  void SetUp() override {
    path_ = dir_ / "com.velkor.desktop" / "compute-state.json";
    auto bus = testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }

  // The secret service was started on this bus, so it has to go before the bus does.
  void TearDown() override {
    secrets_.reset();
    bus_.reset();
  }

  // ASSERT macros return from this helper only. Callers wrap it in ASSERT_NO_FATAL_FAILURE, or the
  // test would carry on with secrets_ still null.
  void start_secret_service() {
    auto secrets = testing::SecretService::start(*bus_);
    ASSERT_TRUE(secrets) << secrets.error();
    secrets_ = std::move(*secrets);
  }

  // Two stores made here share the path and the keyring but no objects, so state passes between
  // them only through what was really saved.
  std::shared_ptr<ComputeStateStore> make_store() {
    return std::make_shared<ComputeStateStore>(path_, std::make_shared<KeyringSeedStore>());
  }

  // Each call makes a new key pair, so two states differ in seed and public key while their other
  // fields are equal.
  static PersistedComputeState new_state() {
    PersistedComputeState state;
    state.api_public_origin = "https://api.velkor.example";
    auto key = common::NKeyPair::create_user();
    state.nkey_seed = key->seed_text().value();
    state.public_nkey = key->public_key();
    state.owner_user_id = "usr_9";
    state.compute_id = "cmp_1";
    state.org_id = "org_1";
    state.workspace_id = "ws_1";
    state.session_id = "ses_1";
    state.nats_servers = {"tls://nats-1.example:4222"};
    state.connection_epoch = 1;
    state.control_protocol_version = 1;
    return state;
  }

  // Reads the keyring through its own CredentialStore, bypassing the store under test; nullopt
  // means the account has no entry.
  static std::optional<std::string> keyring_value(std::string_view account) {
    return platform::CredentialStore::create()->read_secret(kKeyringService, account).value();
  }

  testing::ScratchDir dir_{"state"};
  std::filesystem::path path_;
  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<testing::SecretService> secrets_;
};

TEST_F(KeyringStateStoreTest, SeedLivesInTheKeyringAcrossStoresUntilCleared) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = make_store();
  ASSERT_TRUE(store->probe_seed_store());
  // A successful probe must leave nothing behind under its account.
  EXPECT_EQ(keyring_value(kProbeAccount), std::nullopt);

  const auto state = new_state();
  ASSERT_TRUE(store->save_persisted_state(state));
  EXPECT_EQ(keyring_value(kSeedAccount), state.nkey_seed);
  EXPECT_THAT(read_text(path_), Not(HasSubstr(state.nkey_seed)));

  // A new process: a new store with an empty seed cache.
  auto restarted = make_store();
  auto loaded = restarted->load_persisted_state();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // The file lacks the seed, so full equality shows that loading joined the file's fields with the
  // keyring's seed.
  EXPECT_EQ(**loaded, state);

  ASSERT_TRUE(restarted->clear_persisted_state());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(keyring_value(kSeedAccount), std::nullopt);
  // After a clear, loading succeeds with an empty optional: absence is not an error.
  EXPECT_FALSE(restarted->load_persisted_state().value().has_value());
}

TEST_F(KeyringStateStoreTest, LockedKeyringRefusesTheProbeAndFailsLoadSaveAndClear) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  const auto state = new_state();
  // Saved before locking, so the file and the keyring entry both exist and the failures below come
  // from the lock alone.
  ASSERT_TRUE(make_store()->save_persisted_state(state));
  ASSERT_TRUE(secrets_->lock_default_collection());
  auto store = make_store();

  auto probed = store->probe_seed_store();
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().is<StoreError::CannotStoreHere>());
  EXPECT_THAT(probed.error().text(),
              StartsWith("compute state cannot be stored here: the OS keyring did not take a write (service "
                         "com.velkor.desktop): "));

  // Locked is not absent: no MissingMachineKey that would send the person to recovery.
  auto loaded = store->load_persisted_state();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().text(), StartsWith("compute state backend error: keyring read failed: "));

  auto saved = store->save_persisted_state(new_state());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("compute state backend error: keyring write failed: "));
  EXPECT_THAT(read_text(path_), HasSubstr(state.session_id));

  auto cleared = store->clear_persisted_state();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().text(), StartsWith("compute state backend error: keyring delete failed: "));
}

TEST_F(KeyringStateStoreTest, WithoutASecretServiceTheKeyringIsUnavailable) {
  auto store = make_store();
  auto probed = store->probe_seed_store();
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().text(),
              StartsWith("compute state cannot be stored here: the OS keyring did not take a write (service "
                         "com.velkor.desktop): "));

  auto saved = store->save_persisted_state(new_state());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), StartsWith("compute state backend error: keyring unavailable: "));
  // A file left by the failed save would describe a machine whose seed was never kept.
  EXPECT_FALSE(std::filesystem::exists(path_));

  auto cleared = store->clear_persisted_state();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().text(), StartsWith("compute state backend error: keyring unavailable: "));
}

}  // namespace
}  // namespace velkor::compute_core
