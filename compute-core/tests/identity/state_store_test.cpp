/*
 * Exercises a store that splits a compute's state in two: a JSON file whose seed member is written
 * empty, and the seed itself in a separate seed store. A save writes the seed first, if it differs
 * from the one the store remembers, and then the file; a load reads the file first and asks for
 * the seed only if the file is sound. The tests swap in a counting seed store and a scratch home,
 * then look at file text, seed and call counts after each step. A second store over the same path
 * and seeds stands for a restart, as it begins with nothing remembered.
 */
#include "compute_core/identity/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compute_core/identity/persisted_state.h"
#include "support/file_text.h"
#include "testing/scratch_home.h"

namespace velkor::compute_core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSeedA = "SUAMLK2ZNL35WSMW37E7UD4VZ7ELPKW7DHC3BWBSD2GCZ7IUQQXZIORRBU";
constexpr const char* kSeedB = "SUAGMJH5XLGZBKYPJPYMAFSAFNY5NHVYYJ6BJWOZKCN6V5GSE3O3QKYEXA";

// A seed store that counts what it is asked and fails on request.
class FakeSeedStore final : public MachineSeedStore {
 public:
  // Like the other counted calls, it counts before it fails, so refused calls are in the numbers
  // too.
  std::expected<std::optional<std::string>, StoreError> read_seed() override {
    ++reads;
    if (fail_read) return std::unexpected(*fail_read);
    return seed;
  }
  std::expected<void, StoreError> write_seed(std::string_view value) override {
    ++writes;
    // A refused write leaves the old seed in place, so a test can tell a failed save from a
    // finished one.
    if (fail_write) return std::unexpected(*fail_write);
    seed = std::string(value);
    return {};
  }
  std::expected<void, StoreError> delete_seed() override {
    ++deletes;
    if (fail_delete) return std::unexpected(*fail_delete);
    seed.reset();
    return {};
  }
  std::expected<void, StoreError> probe() override { return {}; }

  std::optional<std::string> seed;
  int reads = 0;
  int writes = 0;
  int deletes = 0;
  // A failure set here stays in force for each later call until the test resets it.
  std::optional<StoreError> fail_read;
  std::optional<StoreError> fail_write;
  std::optional<StoreError> fail_delete;
};

// The seed is the only part that varies by argument; tests change other members on the returned
// copy.
PersistedComputeState sample_state(std::string seed = kSeedA) {
  PersistedComputeState state;
  state.api_public_origin = "https://api.velkor.example";
  state.nkey_seed = std::move(seed);
  state.compute_id = "cmp_1";
  state.org_id = "org_1";
  state.workspace_id = "ws_1";
  state.public_nkey = "UCMPKEY";
  state.session_id = "ses_1";
  state.nats_servers = {"tls://nats-1.example:4222"};
  state.connection_epoch = 7;
  state.inventory_revision = 3;
  state.control_protocol_version = 1;
  return state;
}

using test_support::read_text;

// Replaces a file that is already there. The stream is a temporary, so the text is flushed and the
// file closed before the function returns.
void write_creating_directories(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The file text of `state` with `nkey_seed` and `version` as given.
std::string file_text(const PersistedComputeState& state, const std::string& seed_in_file,
                      unsigned version = 2) {
  // The encoder leaves the seed empty whatever the state holds, and the search relies on that and
  // on its exact spacing. If the format changed, `find` would miss and `replace` would throw, so a
  // test cannot go on with an unpatched text.
  std::string text = encode_persisted_state(state);
  const std::string empty_seed = "\"nkey_seed\": \"\"";
  text.replace(text.find(empty_seed), empty_seed.size(), "\"nkey_seed\": \"" + seed_in_file + "\"");
  const std::string version_2 = "\"version\": 2";
  text.replace(text.find(version_2), version_2.size(), "\"version\": " + std::to_string(version));
  return text;
}

class ComputeStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testing::ScratchHome::create();
    ASSERT_TRUE(home) << home.error();
    home_ = std::move(*home);
    path_ = home_->data_home() / "com.velkor.desktop" / "compute-state.json";
    // The test keeps its own handle on `seeds_`, so it can read the counters and set failures
    // while the store uses the same object.
    store_ = std::make_shared<ComputeStateStore>(path_, seeds_);
  }

  std::unique_ptr<testing::ScratchHome> home_;
  std::filesystem::path path_;
  std::shared_ptr<FakeSeedStore> seeds_ = std::make_shared<FakeSeedStore>();
  std::shared_ptr<ComputeStateStore> store_;
};

// A missing file means there is no state, which is a success with an empty value. The seed is put
// there to show that it is neither used nor asked for.
TEST_F(ComputeStateStoreTest, NoStateFileLoadsNothingWithoutAskingTheSeedStore) {
  seeds_->seed = kSeedA;
  auto loaded = store_->load_persisted_state();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(seeds_->reads, 0);
}

TEST_F(ComputeStateStoreTest, SavedStateLoadsBackWithTheSeedFromTheSeedStore) {
  ASSERT_TRUE(store_->save_persisted_state(sample_state()));
  EXPECT_EQ(seeds_->seed, kSeedA);
  EXPECT_EQ(read_text(path_), encode_persisted_state(sample_state()));
  // The seed must not reach the file, and the temporary file used for the write must be gone as
  // well.
  EXPECT_THAT(read_text(path_), Not(HasSubstr(kSeedA)));
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path() / "compute-state.tmp"));

  // A new store has no seed in memory, so an equal state proves that the seed came back from the
  // seed store.
  ComputeStateStore restarted(path_, seeds_);
  auto loaded = restarted.load_persisted_state();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, sample_state());
}

// A seed text found in the file does not stand in for the missing key. It stays in the state that
// the error carries, so the caller still has the compute's metadata.
TEST_F(ComputeStateStoreTest, StateFileWithoutASeedIsAMissingMachineKeyCarryingTheState) {
  write_creating_directories(path_, file_text(sample_state(), "SUFROMFILE"));
  auto loaded = store_->load_persisted_state();
  ASSERT_FALSE(loaded);
  const auto* missing = loaded.error().get_if<StoreError::MissingMachineKey>();
  ASSERT_NE(missing, nullptr) << loaded.error().text();
  EXPECT_EQ(loaded.error().text(),
            "compute state is missing its machine key: compute metadata exists at " + path_.string() +
                " but the OS keyring holds no machine NKey seed (service com.velkor.desktop, "
                "user machine-nkey-seed)");
  EXPECT_EQ(missing->state, sample_state("SUFROMFILE"));
}

TEST_F(ComputeStateStoreTest, UnreadableOrForeignFilesFailBeforeTheSeedStoreIsAsked) {
  seeds_->seed = kSeedA;
  const auto complete = sample_state();
  // Version 1 and a missing member together: the missing member is what gets reported, so members
  // are checked before the version.
  auto without_compute_id = file_text(complete, "", 1);
  const std::string compute_line = "\n  \"compute_id\": \"cmp_1\",";
  // Takes the line break in front and the comma behind along with the member, so the rest is still
  // valid JSON.
  without_compute_id.erase(without_compute_id.find(compute_line), compute_line.size());
  struct Case {
    const char* name;
    std::string text;
    const char* display;
  };
  // The last two cases pin only the common prefix, as the detail after it is left open. The
  // oversized file is one byte past the limit.
  const std::vector<Case> cases = {
      {"version 1, otherwise complete", file_text(complete, "", 1),
       "compute state is corrupt: unsupported compute state file version 1"},
      {"version 1 lacking a member", without_compute_id,
       "compute state is corrupt: missing field `compute_id`"},
      {"version 3", file_text(complete, "", 3),
       "compute state is corrupt: unsupported compute state file version 3"},
      {"member given twice", "{\"version\": 2, \"version\": 2}",
       "compute state is corrupt: duplicate field `version`"},
      {"text after the record", file_text(complete, "") + " x", "compute state is corrupt: "},
      {"larger than any state", std::string(kMaxStateFileBytes + 1, ' '), "compute state is corrupt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_creating_directories(path_, c.text);
    auto loaded = store_->load_persisted_state();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<StoreError::Corrupt>());
    EXPECT_THAT(loaded.error().text(), StartsWith(c.display));
  }
  // Counted over all the cases: none of these files got as far as the seed store.
  EXPECT_EQ(seeds_->reads, 0);
}

TEST_F(ComputeStateStoreTest, StateFileThatIsALinkOrDirectoryIsRefusedNotFollowed) {
  seeds_->seed = kSeedA;
  const auto elsewhere = home_->root() / "elsewhere.json";
  // The link's target is a valid state and the seed is present, so following the link would load
  // without error. Only the refusal of links makes this fail.
  write_creating_directories(elsewhere, encode_persisted_state(sample_state()));
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::create_symlink(elsewhere, path_);

  auto linked = store_->load_persisted_state();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<StoreError::Backend>()) << linked.error().text();

  // Removes the link and not its target, which frees the path for the directory.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  auto directory = store_->load_persisted_state();
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<StoreError::Backend>()) << directory.error().text();
  EXPECT_EQ(seeds_->reads, 0);
}

// With both seeds present the stored one wins, and the next save writes the member empty again,
// which clears the stray seed from the file.
TEST_F(ComputeStateStoreTest, SeedInTheFileIsReplacedOnLoadAndWrittenEmptyAgain) {
  seeds_->seed = kSeedA;
  write_creating_directories(path_, file_text(sample_state(), "SUFROMFILE"));
  auto loaded = store_->load_persisted_state();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->nkey_seed, kSeedA);

  ASSERT_TRUE(store_->save_persisted_state(**loaded));
  EXPECT_EQ(read_text(path_), encode_persisted_state(sample_state()));
}

TEST_F(ComputeStateStoreTest, SeedStoreIsWrittenOnlyWhenTheSeedChanges) {
  auto state = sample_state(kSeedA);
  ASSERT_TRUE(store_->save_persisted_state(state));
  state.connection_epoch = 8;
  ASSERT_TRUE(store_->save_persisted_state(state));
  // Two saves but one seed write: the second changed only the epoch, and that reached the file.
  EXPECT_EQ(seeds_->writes, 1);
  EXPECT_THAT(read_text(path_), HasSubstr("\"connection_epoch\": 8"));

  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedB)));
  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedB)));
  // One more write for the change to the other seed, none for its repeat.
  EXPECT_EQ(seeds_->writes, 2);
  EXPECT_EQ(seeds_->seed, kSeedB);

  // A store that loaded the seed knows it: saving the same seed writes nothing.
  auto fresh_seeds = std::make_shared<FakeSeedStore>();
  fresh_seeds->seed = kSeedB;
  ComputeStateStore restarted(path_, fresh_seeds);
  auto loaded = restarted.load_persisted_state();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(restarted.save_persisted_state(**loaded));
  EXPECT_EQ(fresh_seeds->writes, 0);
}

TEST_F(ComputeStateStoreTest, FailedSeedWriteLeavesTheFileAndIsTriedAgainNextTime) {
  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedA)));
  const std::string before = read_text(path_);
  const StoreError refused = StoreError::Backend{"keyring write failed: refused"};
  seeds_->fail_write = refused;

  auto changed = sample_state(kSeedB);
  changed.session_id = "ses_2";
  auto saved = store_->save_persisted_state(changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), refused);
  // The seed goes first, so its failure stops the save before the file is touched, and the file
  // never names a session whose seed was not stored.
  EXPECT_EQ(read_text(path_), before);

  seeds_->fail_write.reset();
  // The refused seed was not remembered as stored; otherwise this save would skip the seed write
  // and leave the old seed behind the new file.
  ASSERT_TRUE(store_->save_persisted_state(changed));
  EXPECT_EQ(seeds_->seed, kSeedB);
  EXPECT_THAT(read_text(path_), HasSubstr("ses_2"));
}

TEST_F(ComputeStateStoreTest, FailedFileWriteKeepsTheNewSeedStoredAndCached) {
  // The state's directory cannot be made: a file stands where it should be.
  write_creating_directories(home_->data_home() / "blocked", "");
  ComputeStateStore blocked(home_->data_home() / "blocked" / "compute-state.json", seeds_);
  auto saved = blocked.save_persisted_state(sample_state(kSeedA));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<StoreError::Backend>());
  EXPECT_THAT(saved.error().text(), StartsWith("compute state backend error: "));
  EXPECT_EQ(seeds_->seed, kSeedA);
  // Fails again on the file, but the seed is already known as stored, so the count below stays at
  // one.
  ASSERT_FALSE(blocked.save_persisted_state(sample_state(kSeedA)));
  EXPECT_EQ(seeds_->writes, 1);
}

TEST_F(ComputeStateStoreTest, ClearRemovesFileStrayTemporaryFileAndSeedThenForgetsTheSeed) {
  // Nothing there at all is fine.
  ASSERT_TRUE(store_->clear_persisted_state());

  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedA)));
  const auto temporary = path_.parent_path() / "compute-state.tmp";
  // Stands for a temporary file left behind by an interrupted write.
  write_creating_directories(temporary, "{");
  ASSERT_TRUE(store_->clear_persisted_state());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(seeds_->seed, std::nullopt);
  EXPECT_FALSE(store_->load_persisted_state().value().has_value());

  // The cache went with the seed: the next save stores the seed again.
  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedA)));
  // One write before the clear and one after it. Had the store still remembered the seed, the
  // second would be skipped and the new file would have no key.
  EXPECT_EQ(seeds_->writes, 2);
  EXPECT_EQ(seeds_->seed, kSeedA);
}

TEST_F(ComputeStateStoreTest, ClearReturnsTheSeedStoreFailureAfterRemovingTheFiles) {
  ASSERT_TRUE(store_->save_persisted_state(sample_state(kSeedA)));
  const StoreError refused = StoreError::Backend{"keyring delete failed: refused"};
  seeds_->fail_delete = refused;
  auto cleared = store_->clear_persisted_state();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), refused);
  // The files go before the seed, so a refused delete leaves a seed without a state file, which
  // loads as no state at all.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(seeds_->seed, kSeedA);
}

}  // namespace
}  // namespace velkor::compute_core
