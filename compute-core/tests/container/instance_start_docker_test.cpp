// Instance starts through the container executor against the test engine.
#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "container/container_decision.h"
#include "container/executor_engine_fixture.h"
#include "container/temp_dir.h"
#include "runtime/runtime.h"
#include "testing/docker_engine.h"
#include "testing/eventually.h"

namespace velkor::compute_core::container {
namespace {

using Outcome = InstanceExecutor::Outcome;

// Each test runs a real executor, built over the ctest engine, under its own fresh compute id.
// That id labels the Docker objects TearDown looks for, so tests do not remove each other's
// containers, networks or volumes.
class InstanceStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test has to check the engine
    // address or the executor again.
    ASSERT_FALSE(testing::docker_host().empty()) << "run through ctest: the Docker fixture sets DOCKER_HOST";
    compute_id = "c-" + testing::fresh_test_id();
    executor = build_executor();
    ASSERT_NE(executor, nullptr);
  }

  // Containers go first, because the engine refuses to remove a network or a volume that a
  // container still uses. Everything is found by label rather than by name, so objects of a test
  // that stopped halfway are found too.
  void TearDown() override {
    const auto ids = testing::docker_cli({"ps", "-aq", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& id : lines(ids.output)) testing::docker_cli({"rm", "-f", id});
    const auto nets =
        testing::docker_cli({"network", "ls", "-q", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& id : lines(nets.output)) testing::docker_cli({"network", "rm", id});
    const auto vols =
        testing::docker_cli({"volume", "ls", "-q", "--filter", "label=velkor.compute_id=" + compute_id});
    for (const auto& name : lines(vols.output)) testing::docker_cli({"volume", "rm", "-f", name});
  }

  std::shared_ptr<ContainerExecutor> build_executor() {
    ContainerExecutorBuild build;
    build.inputs.compute_id = compute_id;
    build.inputs.workspace_id = "w-" + compute_id;
    build.inputs.api_origin = "http://127.0.0.1:1";
    // The executor's state lives in the temporary directory, so it starts without earlier state.
    // AnUnusableKeyHoldsCreates depends on this name: the key file it replaces sits beside the
    // state file as compute-state.provenance.key.
    build.inputs.state_file = dir.path() / "compute-state.json";
    build.settings.docker.docker_host = testing::docker_host();
    build.device_root = dir.path() / "dev";
    // The executor gets plain pointers to the fixture's runtime and clock, so both must outlive
    // it.
    build.blocking = &rt.blocking();
    build.clock = &clock;
    return run(build_container_executor(std::move(build)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The coroutine runs on the runtime's threads while the test thread blocks on the future. An
    // exception inside the coroutine is rethrown by get(), so it fails the test instead of being
    // lost.
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    // The limit turns a coroutine that never finishes into a failure of one test; a bare get()
    // would block the whole binary.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("hung");
    return done.get();
  }

  // The decision is passed in by the test and not read from the engine, so a test can present a
  // running or stopped container that does not exist.
  Outcome start(const RuntimeContractEntry& entry, const InstanceObservation& decision) {
    return run(executor->start_instance(entry, std::nullopt, decision));
  }

  // Each call draws a new instance id, so two entries from here never share a container name.
  RuntimeContractEntry service(std::string image) const {
    RuntimeContractEntry entry;
    entry.instance_id = "i-" + testing::fresh_test_id();
    entry.kind = WorkloadKind::kService;
    entry.workload = WorkloadSpawn{std::move(image), std::nullopt};
    return entry;
  }

  // Splits CLI output into its non-empty lines. Empty output gives an empty list, so the TearDown
  // loops then run no command; "a\n\nb\n" gives {"a", "b"}.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      // Without a closing newline the last line runs to the end of the text, and the loop stops
      // after it.
      auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty()) out.push_back(std::move(line));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the executor's pointer is released before the clock
  // and runtime it points to and before the directory that holds its state. Keep executor last.
  docker::test::TempDir dir{"instance-start"};
  runtime::Runtime rt{2, 2};
  runtime::SystemClock clock;
  std::string compute_id;
  std::shared_ptr<ContainerExecutor> executor;
};

// The steps before any engine work: each refusal is decided from the entry and the decision alone.
TEST_F(InstanceStart, RefusalsBeforeTheEngineIsAsked) {
  auto entry = service(testing::kDataImage);
  // The entry's own description serves as the observed one, so a container reported with this text
  // counts as unchanged. Adding " provenance=held" is all it takes to turn the same container into
  // a held one.
  const std::string shape = describe_contract_entry(entry, testing::kDataImage);
  const std::string held = shape + " provenance=held";
  auto host_access = entry;
  // Without a workload the entry has no image to run, which is what the Host Access refusal
  // answers.
  host_access.workload.reset();

  const struct {
    std::string name;
    RuntimeContractEntry entry;
    InstanceObservation decision;
    std::string text;
  } cases[] = {
      {"host access", host_access, InstanceObservation::Absent{},
       "the container runtime does not serve Host Access"},
      {"device missing", entry,
       InstanceObservation::Stopped{StoppedVerdict::AwaitDevice{"/dev/kvm"}, shape, false},
       "/dev/kvm is missing on this host; the container is rebuilt without it at the first pass a minute or "
       "more from now if it is still missing"},
      {"held while running", entry, InstanceObservation::Running{held},
       "the container of instance " + entry.instance_id +
           " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
           "started nor removed until a person looks"},
      {"held while stopped", entry, InstanceObservation::Stopped{StoppedVerdict::Keep{}, held, false},
       "the container of instance " + entry.instance_id +
           " is held: it is not what this Compute created it as (see the daemon log), so it is neither "
           "started nor removed until a person looks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executor's client counts the requests it sends. An equal count before and after the
    // start shows that the refusal came without a call to the engine, which the error text alone
    // could not show.
    const auto before = executor->docker().requests_sent();
    const auto started = start(c.entry, c.decision);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail, c.text);
    // These refusals carry text only; the reason stays empty, unlike the name and disk refusals in
    // the tests below.
    EXPECT_EQ(started.error().reason, std::nullopt);
    EXPECT_EQ(executor->docker().requests_sent(), before) << "nothing is asked of the engine";
  }

  // An unchanged running container: nothing to do and nothing asked.
  const auto before = executor->docker().requests_sent();
  EXPECT_TRUE(start(entry, InstanceObservation::Running{shape}));
  EXPECT_EQ(executor->docker().requests_sent(), before);
}

// An id or slug that cannot become a Docker name or a host name is refused before anything is made,
// asked or pulled for it: no network, no volume, no pull token, no pull.
TEST_F(InstanceStart, NamesThatCannotBeDockerNamesAreRefusedFirst) {
  const auto named = [this](std::string id, std::optional<std::string> slug, bool isolated) {
    auto entry = service(testing::kDataImage);
    entry.instance_id = std::move(id);
    entry.slug = std::move(slug);
    entry.isolated = isolated;
    return entry;
  };
  // The bad ids are this good id with "../" in front, and the bad slugs are paired with the good
  // id unchanged, so each of those cases has one thing wrong. The slug of 64 characters is one
  // over the 63 a DNS label may hold.
  const std::string good = "i-" + testing::fresh_test_id();
  const struct {
    std::string name;
    RuntimeContractEntry entry;
  } cases[] = {
      {"an id with a slash", named("../" + good, std::nullopt, false)},
      {"an id with a slash, isolated", named("../" + good, std::nullopt, true)},
      {"an id too long", named(std::string(129, 'a'), std::nullopt, false)},
      {"a slug with a space", named(good, "a b", false)},
      {"a slug too long for a host name", named(good, std::string(64, 's'), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = executor->docker().requests_sent();
    const auto started = start(c.entry, InstanceObservation::Absent{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().reason, RuntimeErrorReason::kCreateRefused);
    // The text before this ending depends on which name was refused, so only the shared ending is
    // compared.
    EXPECT_TRUE(started.error().detail.ends_with("; refusing the spawn")) << started.error().detail;
    EXPECT_EQ(executor->docker().requests_sent(), before) << "nothing is asked of the engine";
  }
}

// A provenance key that cannot be used does not stop the executor from being built; it shows only
// when a start would have to create a container.
TEST_F(InstanceStart, AnUnusableKeyHoldsCreates) {
  executor.reset();
  // The file must go before a directory can take its name. A directory there can be neither read
  // nor written as a key file, whatever user runs the test.
  std::filesystem::remove(dir.path() / "compute-state.provenance.key");
  std::filesystem::create_directories(dir.path() / "compute-state.provenance.key");
  executor = build_executor();
  ASSERT_NE(executor, nullptr);
  const auto started = start(service(testing::kDataImage), InstanceObservation::Absent{});
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().detail.starts_with("creates are held on this Compute: "))
      << started.error().detail;
}

// While the guard is in force, a start whose last reading failed asks for a fresh one and is judged by
// it: here a floor no disk meets, so it is refused before anything is made.
TEST_F(InstanceStart, AStartWithoutAFreshReadingAsksForOneAndIsJudgedByIt) {
  const auto guard = executor->disk_guard();
  ASSERT_NE(guard, nullptr);
  // 2^62 bytes is 4 EiB, so a reading of any real disk falls below the floor and the result does
  // not depend on the test machine.
  guard->set_policy(DiskGuardPolicy::bytes(std::uint64_t{1} << 62));
  guard->stamp_request(true, clock.now());
  // This failure is the last reading when the start arrives. The check at the end waits for a
  // DiskMeasurement in its place, which can only come from a reading taken later.
  guard->record_measurement_failure("statvfs failed");
  const auto entry = service(testing::kDataImage);
  const auto started = start(entry, InstanceObservation::Absent{});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().reason, RuntimeErrorReason::kDiskLow);
  // The reading normally lands within the 2 s; on a starved machine it may come just after them.
  const std::string low =
      "The machine this Instance runs on is low on disk space; it starts once space is freed";
  // Both outcomes carry kDiskLow. Only the text tells whether the fresh reading arrived in time or
  // the start was still judged by the failed one.
  if (started.error().detail != low) {
    EXPECT_TRUE(
        started.error().detail.starts_with("The disk space of the machine this Instance runs on is not "
                                           "measured (statvfs failed)"))
        << started.error().detail;
  }
  // The reading may land after the start has already returned, so this polls instead of looking
  // once.
  EXPECT_TRUE(testing::eventually([&] {
    return std::holds_alternative<DiskMeasurement>(guard->view().last_measurement);
  })) << "measured for it";
  EXPECT_FALSE(testing::docker_cli({"inspect", "velkor-instance-" + entry.instance_id}).ok());
}

// An executor whose readings nobody takes: the start asks, waits its 2 s and is refused, since no
// reading is no sign of room; a second start meeting the same missing reading neither asks nor waits.
class InstanceStartUnread : public test::ExecutorEngineTest {};

TEST_F(InstanceStartUnread, NoReadingRefusesTheStartAfterItsWait) {
  const auto guard = executor->disk_guard();
  ASSERT_NE(guard, nullptr);
  guard->stamp_request(true, clock.now());
  // The subscription is taken before the first start, so the request that start makes shows up as
  // a change on it.
  auto asked = guard->measurement_requests();
  auto entry = desk_entry(testing::fresh_test_id(), testing::kDataImage);
  entry.kind = WorkloadKind::kService;
  const std::string refusal =
      "The disk space of the machine this Instance runs on is not measured (nothing is measured yet); it "
      "starts "
      "once it is";
  // The same entry is started twice with no reading in between. Only the first start may send a
  // request and wait, while both must be refused with the same text and reason.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "second start");
    const auto began = std::chrono::steady_clock::now();
    const auto started = run(executor->start_instance(entry, std::nullopt, InstanceObservation::Absent{}));
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().detail, refusal);
    EXPECT_EQ(started.error().reason, RuntimeErrorReason::kDiskLow);
    // try_changed yields the first start's request once. On the second pass it has nothing new,
    // which shows that the second start did not ask again.
    EXPECT_EQ(asked.try_changed(), first ? std::optional(true) : std::nullopt) << "asked once";
    if (first) {
      // The bounds leave room around the 2 s wait: 1.9 s allows for timer slack on the first
      // start, and 1.5 s is too short for the second to have waited in full.
      EXPECT_GE(waited, std::chrono::milliseconds(1900));
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(1500));
    }
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
  EXPECT_FALSE(exists("container", "velkor-instance-" + entry.instance_id));
}

}  // namespace
}  // namespace velkor::compute_core::container
