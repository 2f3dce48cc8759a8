/*
 * Drives the credential store over a session bus started for each test, with a secret service that
 * a test starts, locks, freezes or takes away. Results have two layers: the outer one tells
 * whether the call worked, the inner optional whether an entry exists, so an empty keyring and a
 * failed read stay apart. The tests check that entries are kept per service and account, then the
 * errors for an absent, locked or silent service. Where it is absent or locked, the texts must
 * also not carry the secret being written.
 */
#include "platform/credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/dbus_session.h"
#include "testing/secret_service.h"

namespace velkor::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Kind = CredentialStoreError::Kind;

constexpr const char* kService = "com.velkor.desktop";
constexpr const char* kSeedAccount = "machine-nkey-seed";
// Begins with the whole of kSeedAccount, so a lookup by prefix would mix the two entries up.
constexpr const char* kProbeAccount = "machine-nkey-seed-probe";
constexpr const char* kSeed = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";

// Short enough that a test meeting it does not drag, long enough for a loaded machine's healthy calls.
constexpr std::chrono::milliseconds kShortDeadline{1500};

// The bus comes up before each test, the secret service only on request, so a test can also run on
// a bus without one.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = testing::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }

  // ASSERT_TRUE returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  void start_secret_service() {
    auto service = testing::SecretService::start(*bus_);
    ASSERT_TRUE(service) << service.error();
    secrets_ = std::move(*service);
  }

  void TearDown() override {
    // The service runs on the bus, so it goes first.
    secrets_.reset();
    bus_.reset();
  }

  std::unique_ptr<testing::DbusSession> bus_;
  std::unique_ptr<testing::SecretService> secrets_;
};

TEST_F(CredentialStoreTest, ReadsWritesReplacesAndDeletesEntriesPerAccount) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = CredentialStore::create();

  auto missing = store->read_secret(kService, kSeedAccount);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, "first"));
  ASSERT_TRUE(store->write_secret(kService, kProbeAccount, "probe"));
  // Same account as the first write: its value must be replaced, while the probe written in
  // between stays.
  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, kSeed));
  EXPECT_EQ(store->read_secret(kService, kSeedAccount).value(), std::optional<std::string>(kSeed));
  EXPECT_EQ(store->read_secret(kService, kProbeAccount).value(), std::optional<std::string>("probe"));
  // Another service with the same account is a different entry.
  EXPECT_EQ(store->read_secret("com.velkor.other", kSeedAccount).value(), std::nullopt);

  ASSERT_TRUE(store->delete_secret(kService, kSeedAccount));
  EXPECT_EQ(store->read_secret(kService, kSeedAccount).value(), std::nullopt);
  EXPECT_EQ(store->read_secret(kService, kProbeAccount).value(), std::optional<std::string>("probe"));
  // Deleting what is not there is no failure.
  EXPECT_TRUE(store->delete_secret(kService, kSeedAccount));
}

TEST_F(CredentialStoreTest, AStoreMadeEarlierFindsARestartedSecretService) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = CredentialStore::create();
  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, kSeed));
  secrets_.reset();
  bus_.reset();

  // A new bus and keyring: the store holds no connection to the old ones.
  SetUp();
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  // An empty answer, not an error or the old secret, shows that the call reached the new keyring.
  EXPECT_EQ(store->read_secret(kService, kSeedAccount).value(), std::nullopt);
  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, kSeed));
  EXPECT_EQ(store->read_secret(kService, kSeedAccount).value(), std::optional<std::string>(kSeed));
}

TEST_F(CredentialStoreTest, MissingSecretServiceOrBusIsUnavailableAtOnce) {
  // Each case must fail with the client's own reason, not by running into the deadline.
  struct Case {
    const char* name;
    const char* bus_address;  // null: the private bus, on which no secret service runs
  };
  // The null case must stay first: setenv is not undone between rounds, so after the other case
  // the private bus would no longer be used.
  const std::array cases = {
      Case{"bus without a secret service", nullptr},
      Case{"no bus at the address", "unix:path=/nonexistent/velkor-test-bus"},
  };
  // Far longer than an immediate refusal needs, so a call that waits it out is plain to see.
  auto store = CredentialStore::create(std::chrono::seconds{60});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus_address != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address, 1);

    auto read = store->read_secret(kService, kSeedAccount);
    auto write = store->write_secret(kService, kSeedAccount, kSeed);
    auto erase = store->delete_secret(kService, kSeedAccount);
    // error() may be called only on a failed result, so a call that succeeded gives null here and
    // the first assertion catches it.
    for (const CredentialStoreError* error :
         {read ? nullptr : &read.error(), write ? nullptr : &write.error(),
          erase ? nullptr : &erase.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, Kind::kUnavailable);
      EXPECT_FALSE(error->message.empty());
      EXPECT_THAT(error->message, Not(HasSubstr("did not answer")));
      EXPECT_THAT(error->message, Not(HasSubstr(kSeed)));
    }
  }
}

TEST_F(CredentialStoreTest, LockedKeyringFailsInsteadOfLookingEmpty) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = CredentialStore::create(kShortDeadline);
  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, kSeed));
  ASSERT_TRUE(secrets_->lock_default_collection());

  // A locked seed read as "none" would pass for a lost machine key.
  auto read = store->read_secret(kService, kSeedAccount);
  ASSERT_FALSE(read) << "read gave " << (read->has_value() ? "a secret" : "no entry");
  EXPECT_EQ(read.error().kind, Kind::kFailed);
  EXPECT_THAT(read.error().message, HasSubstr("locked"));

  auto write = store->write_secret(kService, kSeedAccount, "replacement");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, Kind::kFailed);
  EXPECT_THAT(write.error().message, HasSubstr("locked"));
  EXPECT_THAT(write.error().message, Not(HasSubstr("replacement")));

  // The entry stays behind a locked keyring; reporting its deletion would be false.
  auto erase = store->delete_secret(kService, kSeedAccount);
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error().kind, Kind::kFailed);
  EXPECT_THAT(erase.error().message, HasSubstr("locked"));
}

TEST_F(CredentialStoreTest, UnresponsiveSecretServiceGivesErrorsAtTheDeadlineAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = CredentialStore::create(kShortDeadline);
  ASSERT_TRUE(store->write_secret(kService, kSeedAccount, kSeed));

  // The three calls run one after another, each up to its own 1.5 s, so the freeze lasts about 4.5
  // s. The service is resumed before any check, since a failed assertion would otherwise leave it
  // frozen.
  secrets_->freeze();
  auto read = store->read_secret(kService, kSeedAccount);
  auto write = store->write_secret(kService, kSeedAccount, "replacement");
  auto erase = store->delete_secret(kService, kSeedAccount);
  secrets_->resume();

  for (const CredentialStoreError* error :
       {read ? nullptr : &read.error(), write ? nullptr : &write.error(), erase ? nullptr : &erase.error()}) {
    ASSERT_NE(error, nullptr);
    // The 1.5 s is kShortDeadline's 1500 ms as text; the two change together.
    EXPECT_EQ(error->message, "the secret service did not answer within 1.5 s");
  }
  // Nothing of the abandoned calls lingers: the next call works and sees the old secret.
  EXPECT_EQ(store->read_secret(kService, kSeedAccount).value(), std::optional<std::string>(kSeed));
}

TEST_F(CredentialStoreTest, CallsFromSeveralThreadsAtOnceKeepTheirOwnEntries) {
  ASSERT_NO_FATAL_FAILURE(start_secret_service());
  auto store = CredentialStore::create();
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  // One slot for each thread, sized up front and written by that thread alone, so no lock is
  // needed; the main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string account = "account-" + std::to_string(t);
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        // Thread 2 in round 1 writes secret-2-1, so a stale value or another thread's shows which
        // write it came from.
        const std::string secret = "secret-" + std::to_string(t) + "-" + std::to_string(round);
        auto written = store->write_secret(kService, account, secret);
        auto read = store->read_secret(kService, account);
        if (!written) {
          failures[t] = "write: " + written.error().message;
        } else if (!read) {
          failures[t] = "read: " + read.error().message;
        } else if (*read != secret) {
          failures[t] = "read back " + read->value_or("nothing") + " instead of " + secret;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace velkor::platform
