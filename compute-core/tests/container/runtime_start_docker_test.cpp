/*
 * Starts real desk containers on a Docker engine and checks which runtime version ends up inside
 * the desk and in its pin record. The fixture loads a provenance key, sets the store's current
 * version to 1.6.0 and makes a labelled runtime volume. make_desk then creates a desk whose label
 * says 1.5.0, so a 1.6.0 found inside it can only come from the start. Tests run the start to its
 * end and then look at the container state, the version file and the record. Lock trouble is
 * provoked by swapping the clock in the shared state.
 */
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "container/runtime_start.h"
#include "engine_fixture.h"
#include "temp_dir.h"
#include "testing/eventually.h"

namespace velkor::compute_core::docker {
namespace {

// The system clock, except that its reading number `throw_at` (counted from 1) throws: each lock the
// desk start takes on a blocking thread reads the clock once, so this makes that one step fail as a
// file system fault would.
class ThrowingClock final : public runtime::Clock {
 public:
  explicit ThrowingClock(int throw_at) : throw_at_(throw_at) {}
  time_point now() const override {
    // fetch_add returns the count before this reading, so adding 1 gives the reading's own number.
    // With throw_at 2 the first reading passes, the second throws and the third passes again.
    if (readings_.fetch_add(1) + 1 == throw_at_) throw std::runtime_error("the pin store's disk went away");
    return inner_.now();
  }
  std::int64_t unix_ms() const override { return inner_.unix_ms(); }
  // Sleeps and alarms go to the inner clock and do not raise the count, so the numbering depends
  // on calls of now() alone.
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    return inner_.sleep_until(deadline);
  }
  std::unique_ptr<runtime::detail::Alarm> alarm(time_point deadline,
                                                std::shared_ptr<runtime::detail::Waiter> waiter,
                                                const boost::asio::any_io_executor& executor) override {
    return inner_.alarm(deadline, std::move(waiter), executor);
  }

 private:
  const int throw_at_;
  // Mutable because now() is const, and atomic because the readings come from blocking threads.
  mutable std::atomic<int> readings_{0};
  runtime::SystemClock inner_;
};

// The part has to lie within one captured line; text spread over two lines is not found.
bool logged(const common::LogCapture& logs, std::string_view part) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

class DeskStart : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    key.key.fill(7);
    key.created_at = 1;  // every test container is younger: it needs a mark
    state.key_holder.set(ProvenanceKeyLoaded{key});
    store = dir.path() / "compute-state.runtime-pins";
    state.pin_store = store;
    ASSERT_TRUE(ensure_pin_store_dir(store));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a start reads it.
    std::ofstream(store / ".current") << "1.6.0\n";
    volume = runtime_volume_name(state.compute_id);
    // Noted before the volume is created, so the name is on the list even if the assertion below
    // ends the set-up.
    made_volumes.push_back(volume);
    ASSERT_TRUE(testing::docker_cli({"volume", "create", "--label", "velkor.managed=true", "--label",
                                     "velkor.compute_id=" + state.compute_id, volume})
                    .ok());
  }

  // A desk created (not started) the way the executor creates one, marked with `mark_key`.
  std::string make_desk(const std::string& instance_id, const std::string& image, bool good_mark = true) {
    const std::string name = "velkor-instance-" + instance_id;
    // The expected_image label and the provenance mark both use this ID, so the two agree on the
    // image.
    const std::string image_id = inspect({"image", "inspect", image}, "{{.Id}}");
    ProvenanceKey mark_key = key;
    // Only the key bytes change, from 7 to 9. The labels still look complete, but the mark no
    // longer matches the key held in the state.
    if (!good_mark) mark_key.key.fill(9);
    const auto made =
        testing::docker_cli({"create",
                             "--name",
                             name,
                             "--label",
                             "velkor.managed=true",
                             "--label",
                             "velkor.compute_id=" + state.compute_id,
                             "--label",
                             "velkor.instance_id=" + instance_id,
                             "--label",
                             "velkor.runtime.record=1",
                             "--label",
                             "velkor.runtime_version=1.5.0",
                             "--label",
                             "velkor.expected_image=" + image_id,
                             "--label",
                             "velkor.pulled_digest=",
                             "--label",
                             "velkor.provenance=" + provenance_label_value(mark_key, name, image_id, ""),
                             "-v",
                             volume + ":/opt/velkor:ro",
                             "--network",
                             "none",
                             image});
    // An EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(made.ok()) << made.output;
    const std::string id = testing::trimmed(made.output);
    // The start is given an Instance ID and a container name; this entry ties the Instance to the
    // container's ID.
    state.desk_map.set(instance_id, id);
    return id;
  }

  std::string file_in(const std::string& container) {
    const auto read = testing::docker_cli({"exec", container, "cat", "/etc/velkor/runtime-version"});
    // Exec needs a running container, so "(none)" stands for a desk that was never started as well
    // as for one without the file.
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
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "running");
  EXPECT_EQ(file_in(desk), "1.6.0\n");
  const auto listing = testing::docker_cli({"exec", desk, "ls", "-ln", "/etc/velkor/runtime-version"});
  // The listing is numeric, so the check for owner 0 and group 0 does not depend on the user names
  // known inside the desk.
  EXPECT_TRUE(listing.output.starts_with("-rw-r--r--    1 0        0")) << listing.output;
  auto record = parse_runtime_pins(store, desk);
  // Two layers have to hold before the double dereference: the read succeeded, and there is a
  // record.
  ASSERT_TRUE(record && *record);
  // The version has moved to the confirmed slot and nothing is left pending.
  EXPECT_EQ(**record, (RuntimePins{"1.6.0", std::nullopt}));

  // Already running: left alone, the lock released for the next start.
  ASSERT_TRUE(run(start_on_runtime(state, instance, "velkor-instance-" + instance)));
}

TEST_F(DeskStart, UnsafeOrUnverifiedDesksStartAsTheyAre) {
  struct Case {
    const char* name;
    const char* image;
    bool good_mark;
  };
  // The first two desks carry a good mark but an /etc/velkor that is not fit to write to; the
  // third has a fit directory but a mark that does not verify. Each one still starts, with neither
  // a version file nor a pin record.
  const Case cases[] = {{"group-writable /etc/velkor", testing::kDeskImageGroupWritable, true},
                        {"/etc/velkor is a link", testing::kDeskImageLink, true},
                        {"mark made with another key", testing::kDeskImageRoot, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string instance = testing::fresh_test_id();
    const std::string desk = make_desk(instance, c.image, c.good_mark);
    auto started = run(start_on_runtime(state, instance, "velkor-instance-" + instance));
    ASSERT_TRUE(started) << started.error().detail;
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
  // Held until the test ends, so the start below cannot get the lock however long it waits.
  auto held = lock_desk_runtime(store, desk, clock);
  ASSERT_TRUE(held && *held);
  // The 30 s wait runs on a manual clock that a helper moves on until the start gives up.
  runtime::ManualClock manual;
  state.clock = &manual;
  std::atomic<bool> done{false};
  // run() keeps this thread busy until the start ends, so another thread has to move the time.
  // Every poll adds one second, so about thirty polls use up the wait.
  std::thread mover([&] {
    testing::eventually([&] {
      manual.advance(std::chrono::seconds(1));
      return done.load();
    });
  });
  // Taken just before the start; an equal count afterwards shows that the engine was sent nothing
  // at all, not merely no start request.
  const auto before = state.docker->requests_sent();
  auto started = run(start_on_runtime(state, instance, "velkor-instance-" + instance));
  // Must be set before the join, because the mover goes on polling until it sees this flag.
  done = true;
  mover.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().detail,
      "velkor-instance-" + instance +
          "'s runtime lock was not taken (another start of it holds it); trying again on the next pass");
  EXPECT_EQ(started.error().reason, std::nullopt);
  EXPECT_EQ(state.docker->requests_sent(), before);
  EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "created");
}

// A blocking step that throws ends as that step's failure does, never as an exception out of the start
// (which would end the caller's whole sync pass).
TEST_F(DeskStart, AThrowingBlockingStepEndsAsThatStepsFailure) {
  // What remains shows how far the start got. Reading 1 throws before anything is done, so the
  // desk stays created. Reading 2 throws before the version is pinned, so the desk starts without
  // a file or a record. Reading 3 throws after the file was written, so the desk has 1.6.0 but its
  // record still says pending.
  const struct {
    const char* name;
    int throw_at;  // 1: the desk's runtime lock, 2: the pin step's store lock, 3: the confirm step's
    bool starts;
    const char* file;
    RuntimePins record;
    const char* log;
  } cases[] = {
      {"runtime lock",
       1,
       false,
       "(none)",
       {},
       "a desk's runtime lock failed error=\"the pin store's disk went away\""},
      {"pin step", 2, true, "(none)", {}, "why=\"the runtime pins: the pin store's disk went away\""},
      {"confirm step",
       3,
       true,
       "1.6.0\n",
       {std::nullopt, "1.6.0"},
       "the written runtime version stays pending in its record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, so the count begins at zero every time.
    ThrowingClock throwing(c.throw_at);
    state.clock = &throwing;
    const std::string instance = testing::fresh_test_id();
    const std::string desk = make_desk(instance, testing::kDeskImageRoot);
    // Capturing begins after the desk is made, so the lines searched come from the start itself.
    common::LogCapture logs;
    std::expected<void, InstanceError> started;
    ASSERT_NO_THROW(started = run(start_on_runtime(state, instance, "velkor-instance-" + instance)));
    // The throwing clock ends with this round of the loop, so the state must not keep pointing to
    // it.
    state.clock = &clock;
    EXPECT_TRUE(logged(logs, c.log));
    EXPECT_EQ(file_in(desk), c.file);
    auto record = parse_runtime_pins(store, desk);
    ASSERT_TRUE(record);
    // A missing record is compared as empty pins, which is what {} in the table stands for.
    EXPECT_EQ(record->value_or(RuntimePins{}), c.record);
    if (!c.starts) {
      ASSERT_FALSE(started);
      EXPECT_EQ(
          started.error().detail,
          "velkor-instance-" + instance +
              "'s runtime lock was not taken (another start of it holds it); trying again on the next pass");
      EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "created");
      continue;
    }
    ASSERT_TRUE(started) << started.error().detail;
    EXPECT_EQ(inspect({"inspect", desk}, "{{.State.Status}}"), "running");
  }
}

TEST_F(DeskStart, TheRuntimeVolumeMustBeThisComputes) {
  RuntimeFillState::Filled filled{volume, "1.6.0"};
  EXPECT_TRUE(std::holds_alternative<RuntimeVolumeOk>(run(check_runtime_volume(state, filled))));
  // This volume exists and has the managed label; only its compute_id differs, so that label
  // decides the outcome.
  const std::string other = "velkor-runtime-" + testing::fresh_test_id();
  made_volumes.push_back(other);
  ASSERT_TRUE(testing::docker_cli({"volume", "create", "--label", "velkor.managed=true", "--label",
                                   "velkor.compute_id=someone-else", other})
                  .ok());
  auto foreign = run(check_runtime_volume(state, {other, "1.6.0"}));
  ASSERT_TRUE(std::holds_alternative<RuntimeVolumeLost>(foreign));
  EXPECT_EQ(std::get<RuntimeVolumeLost>(foreign).reason, "a volume of its name is not this Compute's");
  // The name uses a new ID for which no volume was made, so the engine has nothing to find.
  auto gone = run(check_runtime_volume(state, {"velkor-runtime-" + testing::fresh_test_id(), "1.6.0"}));
  ASSERT_TRUE(std::holds_alternative<RuntimeVolumeLost>(gone));
  EXPECT_EQ(std::get<RuntimeVolumeLost>(gone).reason, "it is gone from the engine");
}

}  // namespace
}  // namespace velkor::compute_core::docker
