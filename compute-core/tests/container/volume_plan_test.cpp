/*
 * Checks the decisions about an Instance's declared volumes on plain values, without an engine.
 * The builders at the top make facts that agree with each other, and each table case changes one
 * part of them. Planning turns those facts into the volumes to mount or make and an updated
 * record, or into a refusal. The later tests cover the neighbouring decisions: whether a
 * predecessor holds data, how creation times are written, which engine volumes are the Instance's
 * own and which may be removed.
 */
#include "container/volume_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velkor::compute_core::container {
namespace {

using docker::MappingKind;
using docker::MappingOrigin;
using docker::VolumeMapping;
using docker::VolumeRecord;

constexpr std::string_view kInstance = "0190a3c4-5b6d-7e8f-9a0b-1c2d3e4f5a6b";
constexpr std::string_view kCompute = "compute-1";
// Has the shape Docker gives an anonymous volume's name: 64 lowercase hex digits.
const std::string kAnon(64, 'a');
// The builders share this one creation time, so a recorded volume and an observed one match unless
// a case gives another.
const std::string kTime = "2024-05-01T10:00:00Z";

// Expected names are derived from the Instance and the path by the same function throughout, so
// the tests check which volume is chosen and not how a name is spelled.
std::string named(std::string_view path) {
  return docker::declared_volume_name(kInstance, path);
}

// Nothing is declared, recorded or mounted yet, which by itself plans to an empty list.
DeclaredVolumeFacts base_facts() {
  DeclaredVolumeFacts facts;
  facts.instance_id = std::string(kInstance);
  facts.record = VolumeRecord{1, std::string(kInstance), std::string(kCompute), "engine-1", {}};
  return facts;
}

VolumeMapping managed(std::string path, std::string time = kTime) {
  // The name has to be worked out before the return statement moves the path away.
  const std::string volume = named(path);
  return {std::move(path), volume, MappingKind::kManaged, std::move(time), std::nullopt};
}

// Fit for adoption as it stands: an anonymous name, the local driver and a known creation time.
// The refusal cases each spoil one of its properties.
PredecessorVolume anonymous_at(std::string destination) {
  PredecessorVolume volume;
  volume.mount = {"volume", kAnon, std::move(destination)};
  volume.driver = "local";
  volume.created_at = kTime;
  return volume;
}

Predecessor predecessor_with(std::vector<PredecessorVolume> mounts) {
  return Predecessor{"container-1", "sha256:image-1", std::move(mounts)};
}

// One expected volume. When create is false, the volume exists already and is only mounted.
struct Planned {
  std::string path;
  std::string volume;
  bool create;
};

TEST(DeclaredVolumePlan, DecidesEveryDeclaredPathOrRefuses) {
  const struct Case {
    std::string name;
    std::function<void(DeclaredVolumeFacts&)> given;
    std::expected<std::vector<Planned>, VolumeRefusal> want;
    // Mappings the plan adds to the record behind those it read. A volume still to be made is not
    // among them; only adopted volumes and existing own ones are.
    std::vector<VolumeMapping> appended = {};
  } cases[] = {
      {"nothing declared", [](auto&) {}, std::vector<Planned>{}},
      {"a new path is made", [](auto& f) { f.declared = {"/var/lib/db"}; },
       std::vector<Planned>{{"/var/lib/db", named("/var/lib/db"), true}}},
      {"spellings of one path collapse",
       [](auto& f) {
         // The first two both become /data, and in the third the dot goes and x is cancelled by
         // the two dots, leaving /srv/y. Three spellings therefore give two volumes.
         f.declared = {"/data/", "/data//", "/srv/./x/../y"};
       },
       std::vector<Planned>{{"/data", named("/data"), true}, {"/srv/y", named("/srv/y"), true}}},
      {"relative",
       [](auto& f) {
         // One bad path refuses the whole plan, although /ok alone would be fine.
         f.declared = {"/ok", "data"};
       },
       std::unexpected(VolumeRefusal::kNotAbsolute)},
      {"empty key", [](auto& f) { f.declared = {""}; }, std::unexpected(VolumeRefusal::kNotAbsolute)},
      {"root", [](auto& f) { f.declared = {"/"}; }, std::unexpected(VolumeRefusal::kRoot)},
      {"root by dots", [](auto& f) { f.declared = {"/a/.."}; }, std::unexpected(VolumeRefusal::kRoot)},
      {"the first refusal in byte order wins",
       [](auto& f) {
         // A slash sorts before the letter d, so "/.." is judged first and gives the root refusal,
         // even though "data" is listed ahead of it.
         f.declared = {"data", "/.."};
       },
       std::unexpected(VolumeRefusal::kRoot)},
      {"a path another mount serves gets nothing",
       [](auto& f) {
         f.declared = {"/srv/data"};
         // The trailing slash makes no difference: the two spellings count as the same path.
         f.other_mounts = {"/srv/data/"};
       },
       std::vector<Planned>{}},
      {"inside another mount",
       [](auto& f) {
         f.declared = {"/srv/data/cache"};
         // The relative entry among the other mounts is passed over; it does not cause the refusal
         // a relative declared path would.
         f.other_mounts = {"/srv/data", "relative"};
       },
       std::unexpected(VolumeRefusal::kNested)},
      {"above another mount",
       [](auto& f) {
         f.declared = {"/srv"};
         // Only a declared path below another mount is refused; one above it gets its volume.
         f.other_mounts = {"/srv/data"};
       },
       std::vector<Planned>{{"/srv", named("/srv"), true}}},
      {"a recorded path is kept",
       [](auto& f) {
         f.declared = {"/db"};
         f.record.mappings = {managed("/db")};
         // The time seen in the engine equals the recorded one, which shows it is still the same
         // volume.
         f.observed[named("/db")] = kTime;
       },
       std::vector<Planned>{{"/db", named("/db"), false}}},
      {"a recorded volume made again",
       [](auto& f) {
         f.declared = {"/db"};
         f.record.mappings = {managed("/db")};
         // The name still exists but was created a day later, so it is another volume under the
         // old name. Mounting it would quietly present other contents as the recorded data.
         f.observed[named("/db")] = "2024-05-02T10:00:00Z";
       },
       std::unexpected(VolumeRefusal::kMissing)},
      {"a recorded volume gone",
       [](auto& f) {
         f.declared = {"/db"};
         f.record.mappings = {managed("/db")};
         // An entry without a time says that the volume was looked for and not found.
         f.observed[named("/db")] = std::nullopt;
       },
       std::unexpected(VolumeRefusal::kMissing)},
      {"the predecessor mounts another volume at a recorded path",
       [](auto& f) {
         f.declared = {"/db"};
         f.record.mappings = {managed("/db")};
         f.observed[named("/db")] = kTime;
         // The record names the derived volume for /db while the predecessor has the anonymous one
         // there, so the two disagree on where the data is.
         f.predecessor = predecessor_with({anonymous_at("/db")});
       },
       std::unexpected(VolumeRefusal::kMissing)},
      {"a recorded path no longer declared",
       [](auto& f) {
         f.declared = {"/other"};
         f.record.mappings = {managed("/db")};
       },
       std::unexpected(VolumeRefusal::kPathDropped)},
      {"a recorded path now served by the data volume stays unmounted",
       [](auto& f) {
         f.other_mounts = {"/db"};
         // No volume is mounted for /db, yet its mapping stays in the record. The absent
         // observation is not taken as a missing volume here.
         f.record.mappings = {managed("/db")};
       },
       std::vector<Planned>{}},
      {"an own volume no longer declared",
       [](auto& f) {
         // The record is empty in this case, so the existing own volume alone is enough to notice
         // the dropped path.
         f.own = {{named("/db"), "/db", kTime}};
       },
       std::unexpected(VolumeRefusal::kPathDropped)},
      {"an anonymous predecessor volume at an undeclared path",
       [](auto& f) { f.predecessor = predecessor_with({anonymous_at("/db")}); },
       std::unexpected(VolumeRefusal::kPathDropped)},
      {"an anonymous predecessor volume is adopted",
       [](auto& f) {
         f.declared = {"/db"};
         // The predecessor's volume is mounted under its existing name, so its data carries over.
         // The new mapping keeps the container and image it came from.
         f.predecessor = predecessor_with({anonymous_at("/db")});
       },
       std::vector<Planned>{{"/db", kAnon, false}},
       {{"/db", kAnon, MappingKind::kAdopted, kTime, MappingOrigin{"container-1", "sha256:image-1"}}}},
      {"held by another container",
       [](auto& f) {
         f.declared = {"/db"};
         f.predecessor = predecessor_with({anonymous_at("/db")});
         // Adopting this one would have two containers use the same data.
         f.predecessor->mounts[0].held_elsewhere = true;
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"labelled",
       [](auto& f) {
         f.declared = {"/db"};
         f.predecessor = predecessor_with({anonymous_at("/db")});
         f.predecessor->mounts[0].labelled = true;
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"another driver",
       [](auto& f) {
         f.declared = {"/db"};
         f.predecessor = predecessor_with({anonymous_at("/db")});
         f.predecessor->mounts[0].driver = "nfs";
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"no creation time",
       [](auto& f) {
         f.declared = {"/db"};
         f.predecessor = predecessor_with({anonymous_at("/db")});
         // Without a creation time there would be nothing to compare later, and a volume made
         // again could not be told from this one.
         f.predecessor->mounts[0].created_at.reset();
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"a bind mount",
       [](auto& f) {
         f.declared = {"/db"};
         // A bind mount has no volume name, driver or creation time that a mapping could record.
         f.predecessor = predecessor_with({{{"bind", "", "/db"}, std::nullopt, std::nullopt, false, false}});
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"a named volume of another name",
       [](auto& f) {
         f.declared = {"/db"};
         auto volume = anonymous_at("/db");
         volume.mount.name = "someones-volume";
         f.predecessor = predecessor_with({volume});
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"the predecessor's own declared volume, recorded again",
       [](auto& f) {
         f.declared = {"/db"};
         auto volume = anonymous_at("/db");
         volume.mount.name = named("/db");
         f.predecessor = predecessor_with({volume});
         // The own entry confirms that the volume exists and supplies its time. It is recorded as
         // managed and not as adopted, because its name is the derived one.
         f.own = {{named("/db"), "/db", kTime}};
       },
       std::vector<Planned>{{"/db", named("/db"), false}},
       {managed("/db")}},
      {"the predecessor's declared volume, gone from the engine",
       [](auto& f) {
         f.declared = {"/db"};
         auto volume = anonymous_at("/db");
         volume.mount.name = named("/db");
         // The same predecessor without the own entry: the plan refuses instead of making an empty
         // volume under that name.
         f.predecessor = predecessor_with({volume});
       },
       std::unexpected(VolumeRefusal::kNotAdoptable)},
      {"an own volume left by a failed create is recorded, not made",
       [](auto& f) {
         f.declared = {"/a", "/b"};
         // /a exists, so it is mounted and recorded. /b is still to be made and so is missing from
         // the appended mappings.
         f.own = {{named("/a"), "/a", kTime}};
       },
       std::vector<Planned>{{"/a", named("/a"), false}, {"/b", named("/b"), true}},
       {managed("/a")}},
      {"an own volume of the name for another path",
       [](auto& f) {
         f.declared = {"/a"};
         // Having /b served by another mount keeps it from counting as a dropped path, so the
         // refusal comes from the clash over the name.
         f.other_mounts = {"/b"};
         f.own = {{named("/a"), "/b", kTime}};
       },
       std::unexpected(VolumeRefusal::kMissing)},
      {"seventeen paths",
       [](auto& f) {
         // Gives /v10 to /v26, one path more than the sixteen allowed.
         for (int i = 0; i < 17; ++i) f.declared.push_back("/v" + std::to_string(i + 10));
       },
       std::unexpected(VolumeRefusal::kTooMany)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with new facts, so no change carries over to the next.
    auto facts = base_facts();
    c.given(facts);
    const auto plan = plan_declared_volumes(facts);
    if (!c.want) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.want.error()) << refusal_name(plan.error());
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << refusal_name(plan.error());
    ASSERT_EQ(plan->volumes.size(), c.want->size());
    // Compared by position, so the order of the planned volumes is checked as well.
    for (std::size_t i = 0; i < c.want->size(); ++i) {
      EXPECT_EQ(plan->volumes[i].mount.container_path, (*c.want)[i].path);
      EXPECT_EQ(plan->volumes[i].mount.volume_name, (*c.want)[i].volume);
      EXPECT_EQ(plan->volumes[i].create, (*c.want)[i].create);
    }
    // The expected record is built from the facts as the case left them, with the appended
    // mappings behind.
    std::vector<VolumeMapping> expected = facts.record.mappings;
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(plan->record.mappings, expected) << "the read mappings stay first and unchanged";
  }
}

TEST(DeclaredVolumePlan, SixteenNewPathsFitTheRecord) {
  auto facts = base_facts();
  for (int i = 0; i < 16; ++i) facts.declared.push_back("/volume/path/" + std::to_string(i + 10));
  const auto plan = plan_declared_volumes(facts);
  ASSERT_TRUE(plan) << refusal_name(plan.error());
  EXPECT_EQ(plan->volumes.size(), 16U);
  // Adding one path and erasing another keeps the count at 16, so the number of paths cannot be
  // what is refused below.
  facts.declared.push_back("/x");
  facts.declared.erase(facts.declared.begin());
  facts.declared.front() = "/" + std::string(1600, 'p');  // the same count, but too long a record
  // The same refusal covers both limits, the number of paths and the size of the record.
  EXPECT_EQ(plan_declared_volumes(facts), std::unexpected(VolumeRefusal::kTooMany));
}

TEST(DeclaredVolumePlan, RefusalsHaveTheirNamesAndSentences) {
  EXPECT_EQ(refusal_name(VolumeRefusal::kPathDropped), "PathDropped");
  EXPECT_EQ(refusal_error(VolumeRefusal::kRecordUnreadable),
            (InstanceError{"This Instance's volume record cannot be read safely",
                           RuntimeErrorReason::kVolumeRefused}));
  EXPECT_EQ(refusal_text(VolumeRefusal::kMissing), "A recorded data volume is missing or was replaced");
}

TEST(DeclaredVolumePlan, PredecessorHoldsDataOnlyInItsVolumes) {
  // A derived name counts only at the path it was derived from: the volume named for /x holds data
  // at /x, but not when it is mounted at /y.
  auto declared = anonymous_at("/x");
  declared.mount.name = named("/x");
  auto misnamed = anonymous_at("/y");
  misnamed.mount.name = named("/x");
  auto foreign = anonymous_at("/z");
  foreign.mount.name = "someones-volume";
  const PredecessorVolume bind{{"bind", "", "/b"}, std::nullopt, std::nullopt, false, false};
  // One volume with data is enough; the bind mount beside it neither counts nor gets in the way.
  EXPECT_TRUE(predecessor_holds_data(kInstance, predecessor_with({bind, anonymous_at("/a")})));
  EXPECT_TRUE(predecessor_holds_data(kInstance, predecessor_with({declared})));
  EXPECT_FALSE(predecessor_holds_data(kInstance, predecessor_with({bind, misnamed, foreign})));
  EXPECT_FALSE(predecessor_holds_data(kInstance, predecessor_with({})));
}

TEST(VolumeTimes, WritesUtcWithTheShortestExactFraction) {
  // Fractions are filled up to 3, 6 or 9 digits: .25 becomes .250 and .1234 becomes .123400. A
  // zero fraction disappears, and digits after the ninth are dropped. Offsets are converted to UTC
  // and may change the date, so 00:30 at +02:00 is 22:30 on the day before. A text with a space
  // for the T and no zone gives no time.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234Z", "2024-05-01T10:00:00.123400Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.0000000011Z", "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T00:30:00+02:00", "2024-04-30T22:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-05-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [engine, want] : cases) EXPECT_EQ(volume_time_text(engine), want) << engine;
}

// Meets every ownership condition, so a test can break one at a time.
EngineVolume own_volume(std::string path) {
  return EngineVolume{named(path), declared_volume_labels(kCompute, kInstance, path), "local", kTime};
}

TEST(DeclaredVolumeOwner, WantsNameTimeLabelsAndPath) {
  // Each case after the first spoils a single property. "True" fails because the managed label is
  // compared exactly, including its case.
  const struct {
    std::string name;
    std::function<void(EngineVolume&)> change;
    bool own;
  } cases[] = {
      {"own", [](auto&) {}, true},
      {"no creation time", [](auto& v) { v.created_at.reset(); }, false},
      {"another name", [](auto& v) { v.name = named("/other"); }, false},
      {"no labels", [](auto& v) { v.labels.reset(); }, false},
      {"managed True", [](auto& v) { (*v.labels)["velkor.managed"] = "True"; }, false},
      {"another Compute", [](auto& v) { (*v.labels)["velkor.compute_id"] = "compute-2"; }, false},
      {"another Instance", [](auto& v) { (*v.labels)["velkor.instance_id"] = "x"; }, false},
      {"another path", [](auto& v) { (*v.labels)["velkor.volume_path"] = "/other"; }, false},
  };
  for (const auto& c : cases) {
    auto volume = own_volume("/db");
    c.change(volume);
    const auto time = own_declared_volume_time(volume, kCompute, kInstance, named("/db"), "/db");
    EXPECT_EQ(time, c.own ? std::optional<std::string>(kTime) : std::nullopt) << c.name;
  }

  // Its name was derived from /db but its label says /elsewhere, so the two contradict each other
  // and the list leaves it out.
  auto mislabelled = own_volume("/db");
  (*mislabelled.labels)["velkor.volume_path"] = "/elsewhere";
  auto foreign = own_volume("/f");
  (*foreign.labels)["velkor.compute_id"] = "compute-2";
  // The list keeps a volume without a creation time, whereas own_declared_volume_time above
  // returns nothing for one.
  auto untimed = own_volume("/u");
  untimed.created_at.reset();
  const auto own =
      own_declared_volumes(kCompute, kInstance, {own_volume("/db"), mislabelled, foreign, untimed});
  ASSERT_EQ(own.size(), 2U);
  EXPECT_EQ(own[0].path, "/db");
  EXPECT_EQ(own[1].name, named("/u"));
  EXPECT_EQ(own[1].created_at, "") << "no creation time is the empty text";
}

TEST(ArchivedVolumeCandidates, CandidatesAndWhichMayGo) {
  VolumeRecord record{1, std::string(kInstance), std::string(kCompute), "engine-1", {}};
  record.mappings = {managed("/db"), {"/anon", kAnon, MappingKind::kAdopted, kTime, MappingOrigin{"c", "i"}}};
  // /db is in the record as well, here with a different time. It must come out once and with the
  // recorded time, so that a volume made again can still be recognised.
  const std::vector<docker::ExistingDeclaredVolume> listed = {{named("/db"), "/db", "other time"},
                                                              {named("/new"), "/new", ""}};
  // Recorded mappings come first, in their order, followed by listed volumes that the record does
  // not have.
  EXPECT_EQ(removal_candidates(record, listed),
            (std::vector<RemovalCandidate>{{named("/db"), "/db", MappingKind::kManaged, kTime},
                                           {kAnon, "/anon", MappingKind::kAdopted, kTime},
                                           {named("/new"), "/new", MappingKind::kManaged, ""}}));

  const RemovalCandidate managed_one{named("/db"), "/db", MappingKind::kManaged, kTime};
  const RemovalCandidate adopted{kAnon, "/anon", MappingKind::kAdopted, kTime};
  const EngineVolume anonymous{kAnon, std::nullopt, "local", kTime};
  const struct {
    std::string name;
    RemovalCandidate candidate;
    // Applied to an own managed volume for /db. The adopted cases replace that volume completely,
    // since an adopted one has no labels and an anonymous name.
    std::function<void(EngineVolume&)> change;
    bool may;
  } cases[] = {
      {"own managed", managed_one, [](auto&) {}, true},
      {"made again", managed_one, [](auto& v) { v.created_at = "2030-01-01T00:00:00Z"; }, false},
      {"no creation time", managed_one, [](auto& v) { v.created_at.reset(); }, false},
      {"another Instance", managed_one, [](auto& v) { (*v.labels)["velkor.instance_id"] = "x"; }, false},
      {"managed not true", managed_one, [](auto& v) { (*v.labels)["velkor.managed"] = "yes"; }, false},
      {"no labels", managed_one, [](auto& v) { v.labels.reset(); }, false},
      {"adopted", adopted, [&](auto& v) { v = anonymous; }, true},
      {"adopted with another label", adopted,
       [&](auto& v) {
         // Labels from elsewhere do not stand in the way of removing an adopted volume.
         v = anonymous, v.labels = std::map<std::string, std::string>{{"other", "1"}};
       },
       true},
      {"adopted with a velkor label", adopted,
       [&](auto& v) {
         // The key's prefix is enough to refuse; the label's value is empty here.
         v = anonymous, v.labels = std::map<std::string, std::string>{{"velkor.x", ""}};
       },
       false},
      {"adopted upper case",
       {std::string(64, 'A'), "/anon", MappingKind::kAdopted, kTime},
       [&](auto& v) { v = anonymous, v.name = std::string(64, 'A'); },
       false},
  };
  // In the upper-case case the candidate and the volume have the same name, so the refusal comes
  // from the form of the name and not from a mismatch.
  for (const auto& c : cases) {
    auto volume = own_volume("/db");
    c.change(volume);
    EXPECT_EQ(may_remove_archived(c.candidate, volume, kCompute, kInstance), c.may) << c.name;
  }
}

}  // namespace
}  // namespace velkor::compute_core::container
