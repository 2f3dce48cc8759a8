/*
 * Pins the volume records on disk and the pure functions around them. The fixture makes a private
 * records directory for each test, and sample_record() supplies one valid record that tests write,
 * damage by text edits or compare with. The file tests cover the exact JSON, the refusals on read
 * and write, removal, and links in place of real files. The lock tests fork children, because the
 * lock must hold between processes, and step through them by waiting for their answers. The last
 * tests need no files: they check path normalisation, volume names and the list of undeclared data
 * paths.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "container/lock_child.h"
#include "container/temp_dir.h"
#include "container/volume_records.h"
#include "testing/eventually.h"
#include "testing/process.h"

namespace velkor::compute_core::docker {
namespace {

using namespace std::chrono_literals;
using test::LockChild;
using test::read_text;
using test::TempDir;
using test::write_text;

constexpr std::string_view kInstance = "0190a3c4-5b6d-7e8f-9a0b-1c2d3e4f5a6b";
constexpr std::string_view kCompute = "compute-1";
constexpr std::string_view kEngine = "engine-1";
// An adopted volume's name must be 64 lower-case hex digits; 63 digits or upper case are refused
// below.
const std::string kAnon(64, 'a');

// Holds one mapping of each kind: a managed one, whose name follows from instance id and path, and
// an adopted one, which must say where it came from. Tests edit its JSON by searching for texts
// such as "t1" and "/data", so a change of these values must be made there too.
VolumeRecord sample_record() {
  VolumeRecord record{1, std::string(kInstance), std::string(kCompute), std::string(kEngine), {}};
  record.mappings.push_back(
      {"/data", declared_volume_name(kInstance, "/data"), MappingKind::kManaged, "t1", {}});
  record.mappings.push_back(
      {"/var/lib/db", kAnon, MappingKind::kAdopted, "t2", MappingOrigin{"c1", "sha256:i"}});
  return record;
}

class VolumeRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensure_records_dir(dir_)); }
  std::filesystem::path record_path() const { return dir_ / (std::string(kInstance) + ".json"); }
  // A missing file counts as usable as well, since reading it gives an empty record. A test of a
  // bad file must therefore put something at record_path() first.
  bool usable() const { return read_volume_record(dir_, kInstance, kCompute, kEngine).has_value(); }

  // Must stay before dir_, whose initialiser calls temp_.path().
  TempDir temp_;
  std::filesystem::path dir_ = temp_.path() / "compute-state.volumes";
};

TEST_F(VolumeRecords, WritesCompactOrderedJsonThatReadsBackEqual) {
  struct stat info {};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700);

  auto fresh = read_volume_record(dir_, kInstance, kCompute, kEngine);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh,
            (VolumeRecord{1, std::string(kInstance), std::string(kCompute), std::string(kEngine), {}}));
  // The read above made up the empty record in memory and wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(record_path()));

  const VolumeRecord record = sample_record();
  ASSERT_TRUE(write_volume_record(dir_, record));
  // Compared as text, so member order and the absence of blanks are part of the format. The
  // managed mapping has no "from" member at all, not a null one.
  EXPECT_EQ(read_text(record_path()),
            R"({"version":1,"instanceId":")" + std::string(kInstance) +
                R"(","computeId":"compute-1","engineId":"engine-1","mappings":[{"path":"/data","volume":")" +
                declared_volume_name(kInstance, "/data") +
                R"(","kind":"managed","createdAt":"t1"},{"path":"/var/lib/db","volume":")" + kAnon +
                R"(","kind":"adopted","createdAt":"t2","from":{"containerId":"c1","imageId":"sha256:i"}}]})");
  EXPECT_EQ(read_volume_record(dir_, kInstance, kCompute, kEngine), record);
  EXPECT_EQ(volume_record_exists(dir_, kInstance), true);
  // Only the record is there: the temporary file went with the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(VolumeRecords, RefusesEveryUnsafeOrMalformedRecord) {
  const std::string good = *serialize_volume_record(sample_record());
  // Changes the first occurrence only. The text searched for must be in the record: otherwise
  // find() gives npos and string::replace throws std::out_of_range.
  auto replace = [&](std::string from, std::string to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool usable;
  };
  // Two blanks in front, then the record, then 4096 - size - 2 blanks, which makes 4096 bytes
  // whatever the record's length, as long as it is at most 4094. One more blank in the next case
  // crosses the limit with the same JSON inside.
  const std::string padded_4096 = "  " + good + std::string(4096 - good.size() - 2, ' ');
  // Each refused case departs from the valid text in one respect, so the refusal can be traced to
  // it. "Managed name of another path" changes only the path to /other: the volume name still
  // carries the hash of /data and no longer fits. "Other compute" and "other engine" are well
  // formed, but do not match the owner the reader asks for.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"blanks around, exactly 4096 bytes", padded_4096, true},
      {"4097 bytes", padded_4096 + " ", false},
      {"from null on managed", replace(R"("createdAt":"t1"})", R"("createdAt":"t1","from":null})"), true},
      {"extra key", replace(R"({"version":1,)", R"({"version":1,"x":1,)"), false},
      {"extra mapping key", replace(R"("createdAt":"t1")", R"("createdAt":"t1","x":1)"), false},
      {"duplicate key", replace(R"({"version":1,)", R"({"version":1,"version":1,)"), false},
      {"missing key", replace(R"("engineId":"engine-1",)", ""), false},
      {"version 2", replace(R"("version":1)", R"("version":2)"), false},
      {"other compute", replace("compute-1", "compute-2"), false},
      {"other engine", replace("engine-1", "engine-2"), false},
      {"other kind", replace(R"("kind":"managed")", R"("kind":"other")"), false},
      {"same path twice", replace(R"("path":"/var/lib/db")", R"("path":"/data")"), false},
      {"managed name of another path", replace(R"("path":"/data")", R"("path":"/other")"), false},
      {"adopted with 63 digits", replace(kAnon, kAnon.substr(1)), false},
      {"adopted with upper-case digits", replace(kAnon, std::string(64, 'A')), false},
      {"adopted without from", replace(R"(,"from":{"containerId":"c1","imageId":"sha256:i"})", ""), false},
      {"empty createdAt", replace(R"("createdAt":"t1")", R"("createdAt":"")"), false},
      {"relative path", replace(R"("path":"/var/lib/db")", R"("path":"var/lib/db")"), false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(record_path(), c.text);
    EXPECT_EQ(usable(), c.usable);
  }

  // A link to a valid record and a directory in its place are unusable too.
  const auto elsewhere = temp_.path() / "elsewhere.json";
  write_text(elsewhere, good);
  std::filesystem::remove(record_path());
  // The link leads to text accepted above as a plain file, so it is the link itself that is
  // refused. The old file is removed first because create_symlink fails on an existing name.
  std::filesystem::create_symlink(elsewhere, record_path());
  EXPECT_FALSE(usable());
  std::filesystem::remove(record_path());
  std::filesystem::create_directory(record_path());
  EXPECT_FALSE(usable());
  // An id that is not canonical never becomes a path.
  EXPECT_FALSE(read_volume_record(dir_, "../" + std::string(kInstance), kCompute, kEngine));
}

TEST_F(VolumeRecords, RefusedWritesLeaveNoFile) {
  VolumeRecord upper = sample_record();
  // The same id in upper case, which is not canonical. It is tried while the directory is empty,
  // so the count at the end would also show a file left by this attempt.
  upper.instance_id = "0190A3C4-5B6D-7E8F-9A0B-1C2D3E4F5A6B";
  EXPECT_FALSE(write_volume_record(dir_, upper));

  VolumeRecord many{1, std::string(kInstance), std::string(kCompute), std::string(kEngine), {}};
  // Sixteen mappings, /p0 to /p15, are the most a record may hold. Each takes about 120 bytes, so
  // even seventeen stay near 2200 bytes, and the refusal of /p16 comes from the count, not from
  // the 4096-byte limit.
  for (int i = 0; i < 16; ++i) {
    const std::string path = "/p" + std::to_string(i);
    many.mappings.push_back({path, declared_volume_name(kInstance, path), MappingKind::kManaged, "t", {}});
  }
  ASSERT_TRUE(write_volume_record(dir_, many));
  const std::string sixteen = read_text(record_path());
  many.mappings.push_back({"/p16", declared_volume_name(kInstance, "/p16"), MappingKind::kManaged, "t", {}});
  EXPECT_FALSE(write_volume_record(dir_, many));
  VolumeRecord bad_text = sample_record();
  // The byte 0xff cannot occur in UTF-8, so the record has no valid JSON text.
  bad_text.mappings[1].created_at = "\xff";
  EXPECT_FALSE(write_volume_record(dir_, bad_text));
  // Neither refused write touched the earlier record, and no temporary file stayed beside it.
  EXPECT_EQ(read_text(record_path()), sixteen);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(VolumeRecords, RemovesAllFilesOfARecord) {
  // Removing a record that has no files succeeds, so the step can be repeated.
  EXPECT_TRUE(remove_volume_record(dir_, kInstance));
  ASSERT_TRUE(write_volume_record(dir_, sample_record()));
  write_text(dir_ / (std::string(kInstance) + ".project"), "");
  // Opening creates the lock file; the handle goes at once, but the file stays for the removal to
  // find.
  ASSERT_TRUE(open_records_lock(dir_ / (std::string(kInstance) + ".lock")));
  EXPECT_TRUE(remove_volume_record(dir_, kInstance));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0);
  EXPECT_EQ(volume_record_exists(dir_, kInstance), false);
  // An id that is no UUID is simply absent when asked about, but an error when asked to be
  // removed.
  EXPECT_EQ(volume_record_exists(dir_, "not-a-uuid"), false);
  EXPECT_FALSE(remove_volume_record(dir_, "not-a-uuid"));
}

TEST_F(VolumeRecords, RefusesLinksInPlaceOfTheDirectoryAndLock) {
  const auto target = temp_.path() / "target";
  std::filesystem::create_directory(target);
  const auto linked = temp_.path() / "linked.volumes";
  // The target is a real directory, so only the link can be the reason for the refusal.
  std::filesystem::create_directory_symlink(target, linked);
  auto refused_dir = ensure_records_dir(linked);
  ASSERT_FALSE(refused_dir);
  EXPECT_EQ(refused_dir.error(), "the records path is not a directory");
  write_text(temp_.path() / "file.volumes", "");
  EXPECT_FALSE(ensure_records_dir(temp_.path() / "file.volumes"));

  const auto lock = dir_ / (std::string(kInstance) + ".lock");
  // The link points at nothing. An open that followed it while creating the lock would make
  // target-lock, and the last check shows that this did not happen.
  std::filesystem::create_symlink(temp_.path() / "target-lock", lock);
  auto refused = open_records_lock(lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the lock is not a regular file");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "target-lock"));
}

TEST_F(VolumeRecords, TheLockExcludesAnotherProcess) {
  runtime::SystemClock clock;
  std::optional<LockedFile> held;  // the child's copy keeps the lock
  LockChild holder([&] {
    // An error and a timeout both become an empty optional, so the child reports success only when
    // it has the lock.
    held = lock_volume_record(dir_, kInstance, 5s, clock).value_or(std::nullopt);
    return held.has_value();
  });
  ASSERT_EQ(holder.answer(10'000), 'L');
  // Not taken while the other process holds it; the wait ends at its deadline.
  auto waited = lock_volume_record(dir_, kInstance, 50ms, clock);
  // Running out of time is no error: the outer result succeeds and the optional inside is empty.
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  holder.release();
  auto taken = lock_volume_record(dir_, kInstance, 5s, clock);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}

TEST_F(VolumeRecords, AWaiterOfARemovedLockDoesNotShareItWithANewcomer) {
  runtime::SystemClock clock;
  const auto lock_path = dir_ / (std::string(kInstance) + ".lock");
  // Holder and waiter are both children: a child forked while this process held the lock would
  // share its open file, and with it the lock.
  std::optional<LockedFile> held;  // each child's copy keeps its lock
  const auto take = [&](runtime::Clock::duration wait) {
    // wait is copied because it ends with the call to take; the other captures live as long as the
    // test.
    return [&, wait] {
      held = lock_volume_record(dir_, kInstance, wait, clock).value_or(std::nullopt);
      return held.has_value();
    };
  };
  LockChild holder(take(5s));
  ASSERT_EQ(holder.answer(10'000), 'L');
  // Its 30 s outlast the waits before the newcomer lets go: at most 10 + 5 + 10 = 25 s.
  LockChild waiter(take(30s));
  // The removal must not come before the waiter has the old file open. Otherwise it would open the
  // new file straight away, and the case under test would not arise.
  ASSERT_TRUE(testing::eventually([&] { return waiter.has_open(lock_path); }, 10s));

  // The holder's step removes the record with its lock file; a newcomer then locks a new lock file.
  ASSERT_TRUE(remove_volume_record(dir_, kInstance));
  // Succeeds although the holder still has its lock: that lock belongs to the removed file, not to
  // the name.
  auto newcomer = lock_volume_record(dir_, kInstance, 5s, clock);
  ASSERT_TRUE(newcomer && newcomer->has_value());
  holder.release();

  // The waiter gets the removed file's lock, sees it is not the lock any more and waits on the new one.
  ASSERT_TRUE(testing::eventually([&] { return waiter.has_open(lock_path); }, 10s));
  // Asked without waiting: there must be no answer while the newcomer holds the new file's lock.
  EXPECT_EQ(waiter.answer(0), std::nullopt);
  newcomer->reset();
  EXPECT_EQ(waiter.answer(10'000), 'L');
}

TEST(VolumeNames, ListsDeclaredAndUndeclaredDataPaths) {
  // The paths come back normalised and sorted, not in the order given.
  EXPECT_EQ(next_declared_path({"/var/lib/", "/data/./x"}),
            (std::vector<std::string>{"/data/x", "/var/lib"}));
  EXPECT_EQ(next_declared_path({"/a", "b"}), std::unexpected(DeclaredPathRefusal::kNotAbsolute));
  // /x/.. normalises to the root, which cannot be a volume; one bad path refuses the whole list.
  EXPECT_EQ(next_declared_path({"/a", "/x/.."}), std::unexpected(DeclaredPathRefusal::kRoot));

  const VolumeRecord record = sample_record();  // holds /data and /var/lib/db
  const std::vector<ExistingDeclaredVolume> existing = {{"v", "/cache", "t"}, {"w", "/data", "t"}};
  const std::vector<PredecessorMount> mounts = {
      {"volume", kAnon, "/anon"},
      {"volume", declared_volume_name(kInstance, "/declared"), "/declared"},
      {"volume", "someone-elses", "/foreign"},
      {"bind", kAnon, "/bound"},
  };
  // Results come in the order record, existing volumes, mounts. /data is declared and drops out of
  // the first two. Of the mounts, /anon counts for its 64-digit name and /declared because its
  // name is the one derived for this instance and path; a foreign name and a bind mount do not
  // count.
  EXPECT_EQ(undeclared_data_paths(record, existing, mounts, {"/data"}),
            (std::vector<std::string>{"/var/lib/db", "/cache", "/anon", "/declared"}));
}

TEST(VolumeNames, NormalisesPathsAndNamesDeclaredVolumes) {
  // In the first path "." vanishes, "b/.." cancels out and the trailing slashes go. ".." at the
  // root stays at the root; a relative or empty path has no normal form.
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"/a/./b/../c//", "/a/c"}, {"/..", "/"},          {"/", "/"},
      {"/x/y", "/x/y"},          {"a/b", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(normalize_container_path(in), out) << in;

  const std::string name = declared_volume_name(kInstance, "/data");
  // Prefix 11, UUID 36, hyphen 1 and 12 hash digits: 60 characters, with the hash starting at 11 +
  // 36 + 1 = 48.
  ASSERT_EQ(name.size(), 11 + 36 + 1 + 12);
  EXPECT_TRUE(name.starts_with("velkor-vol-" + std::string(kInstance) + "-"));
  // SHA-256("/data") begins bd47413b5c03: pinned so the name never drifts from existing volumes.
  EXPECT_EQ(name.substr(48), "bd47413b5c03");
  EXPECT_EQ(volume_records_dir("/d/compute-state.provenance.key"), "/d/compute-state.volumes");
  // Another file name in the same directory leads to the same records directory.
  EXPECT_EQ(volume_records_dir("/d/other"), "/d/compute-state.volumes");
}

}  // namespace
}  // namespace velkor::compute_core::docker
