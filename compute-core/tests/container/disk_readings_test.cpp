/*
 * Follows a disk reading from its source to the guard: the engine's information names the storage
 * places, a probe turns each into figures, and places on one filesystem are merged into one
 * reading. The early stages are tested with made-up data and a real directory; the last test runs
 * the executor's background loop on a manual clock and counts its requests. That loop reads only
 * while the guard is requested, so the test moves the clock and the guard's stamp in step.
 */
#include "container/disk_readings.h"

#include <sys/statvfs.h>

#include <map>

#include <gtest/gtest.h>

#include "container/temp_dir.h"
#include "executor_support.h"
#include "support/runtime_harness.h"

namespace velkor::compute_core::container {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using Role = FilesystemRole;

// The four places below `root`, the writable layers in `layers`.
std::vector<StoragePlace> places_below(const std::string& root, const std::string& layers) {
  // Volumes and images have fixed places below the root; only the layers' place varies, so it is
  // passed in whole.
  return {{Role::kEngineRoot, root},
          {Role::kVolumes, root + "/volumes"},
          {Role::kWritableLayers, layers},
          {Role::kImages, root + "/image"}};
}

TEST(EngineStoragePlaces, LieBelowTheEnginesRoot) {
  // A case with places expects success and leaves why unused. The driver is appended to the root
  // as one path component: overlay2 gives /var/lib/docker/overlay2, while a missing driver, .. or
  // one with a slash leaves the layers at the root itself.
  const struct {
    std::string name;
    std::string info;
    std::optional<std::vector<StoragePlace>> places;
    std::string why;
  } cases[] = {
      {"graph driver", R"({"DockerRootDir":"/var/lib/docker","Driver":"overlay2"})",
       places_below("/var/lib/docker", "/var/lib/docker/overlay2"), ""},
      {"no driver keeps the layers at the root", R"({"DockerRootDir":"/srv/docker"})",
       places_below("/srv/docker", "/srv/docker"), ""},
      {"a driver that climbs out stays at the root", R"({"DockerRootDir":"/srv/docker","Driver":".."})",
       places_below("/srv/docker", "/srv/docker"), ""},
      {"a driver with a slash stays at the root", R"({"DockerRootDir":"/srv/docker","Driver":"a/../../etc"})",
       places_below("/srv/docker", "/srv/docker"), ""},
      {"no root", R"({"Driver":"overlay2"})", std::nullopt, "names no storage root"},
      {"empty root", R"({"DockerRootDir":""})", std::nullopt, "names no storage root"},
      {"relative root", R"({"DockerRootDir":"docker"})", std::nullopt, "not an absolute path"},
      {"not JSON", "<html>", std::nullopt, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto places = engine_storage_places(c.info);
    if (c.places) {
      ASSERT_TRUE(places) << places.error();
      EXPECT_EQ(*places, *c.places);
    } else {
      ASSERT_FALSE(places);
      EXPECT_NE(places.error().find(c.why), std::string::npos) << places.error();
    }
  }
}

TEST(FilesystemFigures, CountFragmentsAndTheUnprivilegedFreeSpace) {
  struct statvfs figures {};
  // The two sizes and the two free counts differ, so a mix-up would show. The total is 1000 * 4096
  // = 4096000 and the available space 200 * 4096 = 819200; counting f_bfree would give 1228800.
  figures.f_bsize = 8192;
  figures.f_frsize = 4096;
  figures.f_blocks = 1000;
  figures.f_bfree = 300;
  figures.f_bavail = 200;
  figures.f_files = 50;
  figures.f_ffree = 7;
  EXPECT_EQ(filesystem_figures(figures, 9), (FilesystemFigures{9, 4096000, 819200, 50, 7}));
  // With f_frsize at 0 the block size steps in: 1000 * 8192 = 8192000. Without that fallback the
  // total would be 0.
  figures.f_frsize = 0;
  EXPECT_EQ(filesystem_figures(figures, 9).total_bytes, 8192000U) << "no fragment size: the block size";
}

TEST(MeasureStoragePlaces, OneReadingPerFilesystem) {
  const std::vector<StoragePlace> places{{Role::kEngineRoot, "/d"},
                                         {Role::kVolumes, "/d/volumes"},
                                         {Role::kWritableLayers, "/d/overlay2"},
                                         {Role::kImages, "/d/image"}};
  // The first figure identifies the filesystem: places that share it share a reading, and 1 and 2
  // keep disk A and disk B apart.
  const FilesystemFigures disk_a{1, 100, 40, 10, 4};
  const FilesystemFigures disk_b{2, 500, 50, 0, 0};
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  using Answer = std::expected<FilesystemFigures, std::error_code>;
  const auto reading = [](std::vector<Role> roles, const FilesystemFigures& figures) {
    return DiskReading{std::move(roles), figures.total_bytes, figures.available_bytes, figures.count_total,
                       figures.count_free};
  };
  // Two failures are treated differently. A missing place takes the root's figures and stays in
  // its group; a place that is denied is reported as unmeasured. When the root itself is missing
  // there is nothing to fall back on, and all four are unmeasured.
  const struct {
    std::string name;
    std::map<std::string, Answer> answers;  // by path; the rest answer disk A
    std::vector<DiskReading> readings;
    std::vector<Role> unmeasured;
  } cases[] = {
      {"all on one filesystem",
       {},
       {reading({Role::kEngineRoot, Role::kVolumes, Role::kWritableLayers, Role::kImages}, disk_a)},
       {}},
      {"volumes elsewhere",
       {{"/d/volumes", disk_b}},
       {reading({Role::kEngineRoot, Role::kWritableLayers, Role::kImages}, disk_a),
        reading({Role::kVolumes}, disk_b)},
       {}},
      {"a place not made yet is read at the root",
       {{"/d/overlay2", std::unexpected(missing)}},
       {reading({Role::kEngineRoot, Role::kVolumes, Role::kWritableLayers, Role::kImages}, disk_a)},
       {}},
      {"a place that cannot be read",
       {{"/d/volumes", std::unexpected(denied)}},
       {reading({Role::kEngineRoot, Role::kWritableLayers, Role::kImages}, disk_a)},
       {Role::kVolumes}},
      {"no root at all",
       {{"/d", std::unexpected(missing)},
        {"/d/volumes", std::unexpected(missing)},
        {"/d/overlay2", std::unexpected(missing)},
        {"/d/image", std::unexpected(missing)}},
       {},
       {Role::kEngineRoot, Role::kVolumes, Role::kWritableLayers, Role::kImages}},
  };
  const auto taken_at = runtime::Clock::time_point(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilesystemProbe probe = [&](const std::filesystem::path& path) -> Answer {
      const auto it = c.answers.find(path.string());
      return it == c.answers.end() ? Answer(disk_a) : it->second;
    };
    const auto measurement = measure_storage_places(places, probe, taken_at);
    EXPECT_EQ(measurement.taken_at, taken_at);
    EXPECT_FALSE(measurement.stale);
    EXPECT_EQ(measurement.filesystems, c.readings);
    std::vector<Role> unmeasured;
    for (const auto& place : measurement.unmeasured) {
      unmeasured.push_back(place.role);
      // The role's numeric value is the index into places, so that list must stay in the order of
      // the enumerators.
      const auto& path = places[static_cast<std::size_t>(place.role)].path;
      EXPECT_NE(place.reason.find(path.string()), std::string::npos) << place.reason;
    }
    EXPECT_EQ(unmeasured, c.unmeasured);
  }
}

TEST(ProbeFilesystem, ReadsARealDirectoryAndFailsForAMissingOne) {
  docker::test::TempDir dir{"probe"};
  auto figures = probe_filesystem(dir.path());
  ASSERT_TRUE(figures) << figures.error().message();
  EXPECT_GT(figures->total_bytes, 0U);
  EXPECT_LE(figures->available_bytes, figures->total_bytes);
  // The probe reports a missing path as an error and does not fall back to the parent; that choice
  // is made in measure_storage_places.
  auto missing = probe_filesystem(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The executor reads only while the guard is in force, every 30 s; here no engine answers, so each
// reading is one failed request that the guard records.
TEST(ExecutorDiskReadings, ReadEveryPeriodWhileTheGuardIsInForce) {
  docker::test::TempDir dir{"disk-readings"};
  // The runtime and the clock are declared before the executor, which is given their addresses, so
  // they are destroyed after it even when an assertion ends the test early.
  runtime::Runtime rt{1, 1};
  runtime::ManualClock clock;
  auto executor = test::make_executor({.endpoint = test::absent_engine(dir.path()),
                                       .compute_id = "c1",
                                       .blocking = &rt.blocking(),
                                       .clock = &clock});
  const auto guard = executor->disk_guard();
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(executor->disk_usage_state(), nullptr);
  const auto attempts = [&] { return executor->docker().requests_sent(); };
  // Waits for one sleeper after moving the clock, so the next step forward finds the loop waiting
  // again and is not lost.
  const auto advance = [&](runtime::Clock::duration by) {
    clock.advance(by);
    ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  };

  executor->run_background(rt.executor());
  // The loop must be asleep before the clock first moves, or that period would pass before it
  // began to wait.
  ASSERT_TRUE(eventually([&] { return clock.sleeper_count() == 1; }));
  advance(kDiskReadingPeriod);
  EXPECT_EQ(attempts(), 0U) << "no reading while the platform has not asked for the guard";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(guard->view().last_measurement));

  guard->stamp_request(true, clock.now());
  advance(kDiskReadingPeriod);
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  // Kept in a local because the pointer taken below points into it.
  const auto view = guard->view();
  const auto* failed = std::get_if<DiskMeasurementFailed>(&view.last_measurement);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->error.starts_with("cannot read Docker information: ")) << failed->error;

  // The period is split to test its edge: one second short there is still one request, and the
  // last second brings the second one.
  advance(kDiskReadingPeriod - 1s);
  EXPECT_EQ(attempts(), 1U) << "not before the period is over";
  advance(1s);
  ASSERT_TRUE(eventually([&] { return attempts() == 2; }));

  guard->stamp_request(false, clock.now());
  advance(kDiskReadingPeriod);
  EXPECT_EQ(attempts(), 2U) << "a contract without the guard stops the readings";

  // Destroying the executor has to end the sleeping loop too; the count falling to 0 shows that
  // nothing still waits on the clock.
  executor.reset();
  EXPECT_TRUE(eventually([&] { return clock.sleeper_count() == 0; })) << "the readings end with the executor";
}

}  // namespace
}  // namespace velkor::compute_core::container
