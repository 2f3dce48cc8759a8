/*
 * Starts real containers through start_on_runtime and checks what ends up inside them and in the
 * pin store. The fixture prepares a provenance key, a store whose .current file names version
 * 1.6.0, and a labelled runtime volume; make_desk then creates a stopped container that refers to
 * all of these through the shared state. A start takes the desk's runtime lock, and for a desk
 * that qualifies it writes the version file and leaves a pin record. The tests cover that path,
 * desks that start without the file, a lock held by someone else, and volumes that are foreign or
 * gone.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "compute_core/docker/runtime_start.h"
#include "engine_fixture.h"
#include "temp_dir.h"
#include "testing/eventually.h"

namespace velkor::compute_core::docker {
namespace {

class DeskStart : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The same key goes into the state and, through make_desk, into the marks, so a good mark
    // verifies. A bad mark is made with a key filled with 9.
    key.key.fill(7);
    key.created_at = 1;  // every test container is younger: it needs a mark
    state.key_holder.set(ProvenanceKeyLoaded{key});
    store = dir.path() / "compute-state.runtime-pins";
    state.pin_store = store;
    ASSERT_TRUE(ensure_pin_store_dir(store));
    // The directory has to exist by now, since a file stream doesn't create one. The temporary
    // stream closes at the end of this statement, so the version is on disk before a start reads
    // it.
    std::ofstream(store / ".current") << "1.6.0\n";
    volume = runtime_volume_name(state.compute_id);
    made_volumes.push_back(volume);
    ASSERT_TRUE(testing::docker_cli({"volume", "create", "--label", "velkor.managed=true", "--label",
                                     "velkor.compute_id=" + state.compute_id, volume})
                    .ok());
  }

  // A desk created (not started) the way the executor creates one, marked with `mark_key`.
  std::string make_desk(const std::string& instance_id, const std::string& image, bool good_mark = true) {
    // The desk is labelled with version 1.5.0 while the store says 1.6.0, so finding 1.6.0 inside
    // it proves that the start supplied the version.
    const std::string name = "velkor-instance-" + instance_id;
    const std::string image_id = inspect({"image", "inspect", image}, "{{.Id}}");
    ProvenanceKey mark_key = key;
    // Just the key differs: name, image id and empty digest are the same as in a good mark, so the
    // check can fail on nothing but the key.
    if (!good_mark) mark_key.key.fill(9);
    const auto made = testing::docker_cli(
        {"create", "--name", name, "--label", "velkor.managed=true", "--label", "velkor.compute_id=" + state.compute_id,
         "--label", "velkor.instance_id=" + instance_id, "--label", "velkor.runtime.record=1", "--label",
         "velkor.runtime_version=1.5.0", "--label", "velkor.expected_image=" + image_id, "--label",
         "velkor.pulled_digest=", "--label",
         "velkor.provenance=" + provenance_label_value(mark_key, name, image_id, ""), "-v", volume + ":/opt/velkor:ro",
         "--network", "none", image});
    // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns a string.
    EXPECT_TRUE(made.ok()) << made.output;
    const std::string id = testing::trimmed(made.output);
    state.desk_map.set(instance_id, id);
    return id;
  }

  // Exec needs a running container, so "(none)" also comes back for a stopped one. The tests check
  // the running state first, which leaves the absent file as the meaning.
  std::string file_in(const std::string& container) {
    const auto read = testing::docker_cli({"exec", container, "cat", "/etc/velkor/runtime-version"});
    return read.ok() ? read.output : "(none)";
  }

  test::TempDir dir;
  ProvenanceKey key;
  std::filesystem::path store;
  std::string volume;
};

TEST_F(DeskStart, WritesTheCurrentVersionIntoTheDeskAndConfirmsIt) {
  const std::string instance = testing::fresh_test_id();
  const std::string desk = make_desk(instance, testing::kDeskImageRoot);
  auto started = run(start_on_runtime(state, instance, "velkor-instance-" + instance));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "running");
  EXPECT_EQ(file_in(desk), "1.6.0\n");
  // Numeric ids avoid depending on the user names in the image. The file must be owned by 0:0 with
  // mode 0644: readable by the desk's users, writable by root alone.
  const auto listing = testing::docker_cli({"exec", desk, "ls", "-ln", "/etc/velkor/runtime-version"});
  EXPECT_TRUE(listing.output.starts_with("-rw-r--r--    1 0        0")) << listing.output;
  auto record = parse_runtime_pins(store, desk);
  // Two layers are tested: the outer one says that the store could be read, the inner one that a
  // record for this desk exists.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, (RuntimePins{"1.6.0", std::nullopt}));

  // Already running: left alone, the lock released for the next start.
  ASSERT_TRUE(run(start_on_runtime(state, instance, "velkor-instance-" + instance)));
}

// None of these conditions may block a start. Each desk comes up running, but without a version
// file, and the store reads cleanly with no record for it.
TEST_F(DeskStart, UnsafeOrUnverifiedDesksStartAsTheyAre) {
  struct Case {
    const char* name;
    const char* image;
    bool good_mark;
  };
  const Case cases[] = {{"group-writable /etc/velkor", testing::kDeskImageGroupWritable, true},
                        {"/etc/velkor is a link", testing::kDeskImageLink, true},
                        {"mark made with another key", testing::kDeskImageRoot, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string instance = testing::fresh_test_id();
    const std::string desk = make_desk(instance, c.image, c.good_mark);
    auto started = run(start_on_runtime(state, instance, "velkor-instance-" + instance));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "running");
    EXPECT_EQ(file_in(desk), "(none)");
    auto record = parse_runtime_pins(store, desk);
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record);
  }
}

TEST_F(DeskStart, AHeldRuntimeLockFailsTheStartWithoutAStartRequest) {
  const std::string instance = testing::fresh_test_id();
  const std::string desk = make_desk(instance, testing::kDeskImageRoot);
  // The lock stays held for as long as this variable lives, which is until the test ends.
  auto held = lock_desk_runtime(store, desk, clock);
  ASSERT_TRUE(held && *held);
  // The 30 s wait runs on a manual clock that a helper moves on until the start gives up.
  runtime::ManualClock manual;
  state.clock = &manual;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    testing::eventually([&] {
      manual.advance(std::chrono::seconds(1));
      return done.load();
    });
  });
  const auto before = state.docker->requests_sent();
  auto started = run(start_on_runtime(state, instance, "velkor-instance-" + instance));
  // The helper polls this flag, so it must be set before the join. The join in turn comes before
  // the first assertion that can leave the test, since destroying a joinable thread terminates the
  // process.
  done = true;
  mover.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "velkor-instance-" + instance +
                                 "'s runtime lock was not taken (another start of it holds it); trying again on the next pass");
  // An unchanged request count shows that the lock comes before any traffic to the engine on the
  // start path.
  EXPECT_EQ(state.docker->requests_sent(), before);
  EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "created");
}

// Ownership is decided by the compute_id label, not by the name: the foreign volume has the usual
// name prefix and the managed label, and still counts as lost. The reason text tells it apart from
// a volume that doesn't exist.
TEST_F(DeskStart, TheRuntimeVolumeMustBeThisComputes) {
  RuntimeFillState::Filled filled{volume, "1.6.0"};
  EXPECT_TRUE(std::holds_alternative<RuntimeVolumeOk>(run(check_runtime_volume(state, filled))));
  const std::string other = "velkor-runtime-" + testing::fresh_test_id();
  made_volumes.push_back(other);
  ASSERT_TRUE(testing::docker_cli({"volume", "create", "--label", "velkor.managed=true", "--label",
                                   "velkor.compute_id=someone-else", other})
                  .ok());
  auto foreign = run(check_runtime_volume(state, {other, "1.6.0"}));
  ASSERT_TRUE(std::holds_alternative<RuntimeVolumeLost>(foreign));
  EXPECT_EQ(std::get<RuntimeVolumeLost>(foreign).reason, "a volume of its name is not this Compute's");
  auto gone = run(check_runtime_volume(state, {"velkor-runtime-" + testing::fresh_test_id(), "1.6.0"}));
  ASSERT_TRUE(std::holds_alternative<RuntimeVolumeLost>(gone));
  EXPECT_EQ(std::get<RuntimeVolumeLost>(gone).reason, "it is gone from the engine");
}

}  // namespace
}  // namespace velkor::compute_core::docker
