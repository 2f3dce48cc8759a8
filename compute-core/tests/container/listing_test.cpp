/*
 * Checks the listing helpers that need no engine: reading Instance ids from a records directory,
 * matching a volume's name against its labels, parsing the engine's volume list and sorting ids.
 * Inputs are temporary directories, literal structs and JSON text, so each test stands alone and
 * shares only the two fixed ids. The name rules are laid out as tables, where most rows change one
 * detail of an accepted input to show that it is then ignored.
 */
#include "container/listing.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "container/temp_dir.h"
#include "container/volume_records.h"

namespace velkor::compute_core::container {
namespace {

using docker::test::TempDir;
using docker::test::write_text;

// This id begins with `0` and `kOther` with `7`, so it sorts first; the "sorted" row below depends
// on that order.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A name counts when it is a lower-case, unbraced id followed by exactly `.json` or `.lock`. Only
// the name decides: the files all hold `{}`, lock files included, and even a directory with a
// fitting name yields its id.
TEST(RecordInstanceIds, ReadsOnlyRecordAndLockNamesOfCanonicalIds) {
  const std::string id = kId;
  const struct {
    std::string name;
    std::vector<std::string> entries;  // a trailing "/" makes a directory
    std::vector<std::string> ids;
  } cases[] = {
      {"record file", {id + ".json"}, {id}},
      {"lock file alone", {id + ".lock"}, {id}},
      {"record and lock give one id", {id + ".json", id + ".lock"}, {id}},
      {"project file alone", {id + ".project"}, {}},
      {"upper-case extension", {id + ".JSON"}, {}},
      {"further extension", {id + ".json.tmp"}, {}},
      {"temporary record of a write", {"." + id + ".json.1234"}, {}},
      {"upper-case id", {"0F8FAD5B-D9CB-469F-A165-70867728950E.json"}, {}},
      {"braced id", {"{" + id + "}.json"}, {}},
      {"four bytes", {"json"}, {}},
      {"a bare extension", {".json"}, {}},
      {"directory named like a record", {id + ".json/"}, {id}},
      {"sorted", {std::string(kOther) + ".json", id + ".lock"}, {id, kOther}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps the files of earlier rows out of the result.
    TempDir dir{"records"};
    for (const auto& entry : c.entries) {
      // The slash is only a mark in the table and is cut off: `<id>.json/` creates a directory
      // called `<id>.json`.
      if (entry.ends_with('/')) {
        std::filesystem::create_directory(dir.path() / entry.substr(0, entry.size() - 1));
      } else {
        write_text(dir.path() / entry, "{}");
      }
    }
    auto ids = record_instance_ids(dir.path());
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.ids);
  }
}

// A directory that does not exist yet means no records and succeeds with an empty list. A path
// that exists but is no directory is an error, and its text must contain the path.
TEST(RecordInstanceIds, NoDirectoryIsNoEntryAndAnUnlistablePathFails) {
  TempDir dir{"records"};
  auto missing = record_instance_ids(dir.path() / "absent");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty());

  write_text(dir.path() / "file", "");
  auto not_directory = record_instance_ids(dir.path() / "file");
  ASSERT_FALSE(not_directory);
  EXPECT_NE(not_directory.error().find((dir.path() / "file").string()), std::string::npos)
      << not_directory.error();
}

// A label alone proves no ownership. The name must be the one that follows from the labels:
// `velkor-agent-` plus the id for an agent volume, or the name derived from id and path for a
// declared one.
TEST(VolumeOwners, NamesMustMatchTheirOwnLabels) {
  const std::string id = kId;
  // The declared rows keep this one name and vary the labels, so changing or dropping a single
  // label is enough to lose the owner.
  const std::string declared = docker::declared_volume_name(id, "/var/lib/db");
  const struct {
    std::string name;
    ListedVolume volume;
    std::optional<std::string> agent_owner;
    std::optional<std::string> declared_owner;
  } cases[] = {
      {"agent volume", {"velkor-agent-" + id, {{"velkor.instance_id", id}}}, id, std::nullopt},
      {"agent volume named for another Instance",
       {"velkor-agent-" + std::string(kOther), {{"velkor.instance_id", id}}},
       std::nullopt,
       std::nullopt},
      {"agent volume without the label", {"velkor-agent-" + id, {}}, std::nullopt, std::nullopt},
      {"declared volume",
       {declared, {{"velkor.instance_id", id}, {"velkor.volume_path", "/var/lib/db"}}},
       std::nullopt,
       id},
      {"declared volume of another path",
       {declared, {{"velkor.instance_id", id}, {"velkor.volume_path", "/var/lib/other"}}},
       std::nullopt,
       std::nullopt},
      {"declared volume of another Instance",
       {declared, {{"velkor.instance_id", kOther}, {"velkor.volume_path", "/var/lib/db"}}},
       std::nullopt,
       std::nullopt},
      {"declared volume without its path label",
       {declared, {{"velkor.instance_id", id}}},
       std::nullopt,
       std::nullopt},
  };
  // Both checks run on each row, which also shows that an agent volume is never taken for a
  // declared one, nor the reverse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_volume_owner(c.volume), c.agent_owner);
    EXPECT_EQ(declared_volume_owner(c.volume), c.declared_owner);
  }
}

// Null labels become an empty map, so callers can look up labels without a special case.
TEST(VolumeListing, ReadsNamesAndLabelsAndTakesNoListAsNoVolumes) {
  auto listed = parse_volume_listing(
      R"({"Volumes":[{"Name":"a","Labels":{"k":"v"}},{"Name":"b","Labels":null}],"Warnings":null})");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[0].labels.at("k"), "v");
  EXPECT_TRUE((*listed)[1].labels.empty());

  // A missing or null `Volumes` means there are none and succeeds. Text that is not JSON, or whose
  // top level is an array, fails instead, so a malformed answer is not mistaken for an empty one.
  for (const std::string body : {R"({})", R"({"Volumes":null})"}) {
    auto none = parse_volume_listing(body);
    ASSERT_TRUE(none) << body;
    EXPECT_TRUE(none->empty()) << body;
  }
  EXPECT_FALSE(parse_volume_listing("[]"));
  EXPECT_FALSE(parse_volume_listing("not json"));
}

// Comparison is by byte value, so `B` (0x42) comes before `a` (0x61). Five entries become four
// because `a` is given twice.
TEST(SortedIds, SortsByBytesAndDropsRepeats) {
  EXPECT_EQ(sorted_ids({"b", "a", "c", "a", "B"}), (std::vector<std::string>{"B", "a", "b", "c"}));
}

}  // namespace
}  // namespace velkor::compute_core::container
