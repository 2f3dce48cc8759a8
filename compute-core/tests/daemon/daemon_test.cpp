// The compute daemon end to end against a real nats-server in JWT mode and the platform simulator,
// with scripted executors for host access and the container engine and a manual clock for every
// timer of the run.
#include "compute_core/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/nkeys.h"
#include "common/text.h"
#include "compute_core/identity/onboarding_error.h"
#include "compute_core/identity/seed_store.h"
#include "control/control_fixture.h"
#include "disk/disk_guard.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "software_update/software_updater.h"
#include "support/scripted_executor.h"
#include "testing/eventually.h"
#include "testing/platform_fault_texts.h"
#include "testing/platform_simulator.h"
#include "testing/platform_world.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"
#include "velkor/control/v1/heartbeat.pb.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using client_core::ErrorCode;
using control_test::Received;
using control_test::TestPeer;
using test_support::ScriptedExecutor;
using testing::eventually;
using ::testing::StartsWith;
namespace wire = velkor::control::v1;

constexpr auto kBoundedWait = 30s;
// The simulator's expiry times run on the real clock, the run's timers on the manual one that was set
// to the real time as the test began: advancing this much beyond a renewal's nominal time reaches it.
constexpr auto kPastExpiry = 5s;

class MemorySeedStore final : public MachineSeedStore {
 public:
  std::expected<std::optional<std::string>, StoreError> read_seed() override {
    std::lock_guard lock(mu);
    return seed;
  }
  std::expected<void, StoreError> write_seed(std::string_view value) override {
    std::lock_guard lock(mu);
    ++writes;
    seed = std::string(value);
    return {};
  }
  std::expected<void, StoreError> delete_seed() override { return {}; }
  std::expected<void, StoreError> probe() override { return {}; }

  std::mutex mu;
  std::optional<std::string> seed;
  int writes = 0;
};

// The real store, counting saves and refusing them on request.
class CountingStateStore final : public ComputeStateStore {
 public:
  using ComputeStateStore::ComputeStateStore;
  std::expected<void, StoreError> save_persisted_state(const PersistedComputeState& state) override {
    // Counted once done, so that a test seeing the count also sees the file.
    auto saved = refuse_saves ? std::unexpected(StoreError(StoreError::Backend{"disk full"}))
                              : ComputeStateStore::save_persisted_state(state);
    ++saves;
    return saved;
  }
  std::atomic<int> saves{0};
  std::atomic<bool> refuse_saves = false;
};

// One heartbeat as the test subscriber read it.
struct Heartbeat {
  std::string kind;  // "presence" or "health"
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  wire::PresenceState state = wire::PRESENCE_STATE_UNSPECIFIED;
  int checks = 0;
};

// Members are public so that table cases can arrange the run they start.
class DaemonTest : public ::testing::Test {
 public:
  void SetUp() override {
    scratch_.emplace("daemon");
    dir_ = scratch_->path();
    shutdown_ = runtime::CancellationToken();
    const auto world =
        world_.start({.routes = {testing::register_default_platform_routes},
                      .compute = testing::SimCompute{"cmp-1", "org-1", "ws-1", key_.public_key(), "ses-1",
                                                     "user-1", 5, 3, "token-1"}});
    ASSERT_TRUE(world) << world.error();
    store_ = std::make_shared<CountingStateStore>(dir_ / "compute-state.json", seeds_);

    state_.api_public_origin = sim_->origin();
    state_.nkey_seed = key_.seed_text().value();
    state_.owner_user_id = "user-1";
    state_.compute_id = "cmp-1";
    state_.org_id = "org-1";
    state_.workspace_id = "ws-1";
    state_.public_nkey = key_.public_key();
    state_.session_id = "ses-1";
    state_.connection_epoch = 5;
    state_.control_protocol_version = 1;
    peer_ = TestPeer::connect(*nats_);
    ASSERT_TRUE(peer_);
    peer_->subscribe("org.org-1.compute.cmp-1.>");
  }

  void TearDown() override {
    if (task_) {
      shutdown_.cancel();
      EXPECT_TRUE(join());
    }
    peer_.reset();
    sim_.reset();
    nats_.reset();
  }

  DaemonHandles handles() {
    DaemonHandles handles{store_, status_, reachability_, &rt_.blocking(), clock_, policy_.subscribe()};
    handles.host_access = [this](HostAccessInputs inputs) -> std::shared_ptr<InstanceExecutor> {
      std::lock_guard lock(mutex_);
      host_inputs_ = std::move(inputs);
      return host_;
    };
    handles.container_executor =
        [this](
            container::ContainerExecutorInputs) -> boost::asio::awaitable<std::shared_ptr<InstanceExecutor>> {
      std::lock_guard lock(mutex_);
      co_return engine_;
    };
    handles.client_version = "1.2.3";
    handles.control_reconnect = control_test::quick_reconnects(5);
    handles.routable_probe = [this]() -> std::expected<container::IpAddress, RoutableError> {
      if (!routable_) return common::fail(RoutableErrorKind::kNoAddress, "network is unreachable");
      return *container::parse_ip_address("192.0.2.7");
    };
    return handles;
  }

  void start() {
    reachability_->send(Reachability::kReachable);
    task_.emplace(runtime::spawn(rt_.executor(), run_daemon(state_, handles(), shutdown_)));
  }

  // Waits (bounded) for the run to end; false when it did not.
  bool join() {
    auto joined = boost::asio::co_spawn(rt_.executor(), task_->join(), boost::asio::use_future);
    const bool ended = joined.wait_for(kBoundedWait) == std::future_status::ready;
    if (ended) task_.reset();
    return ended;
  }

  ComputeStatus status() const { return status_->borrow(); }
  bool running() const { return status().is<ComputeStatus::Running>(); }

  // The next heartbeat on CONTROL, skipping those that do not match.
  std::optional<Heartbeat> next_heartbeat(const std::function<bool(const Heartbeat&)>& wanted) {
    for (int i = 0; i < 500; ++i) {
      auto received = peer_->next();
      if (!received) return std::nullopt;
      auto beat = decode(*received);
      if (beat && wanted(*beat)) return beat;
    }
    return std::nullopt;
  }
  std::optional<Heartbeat> next_presence(std::uint64_t epoch) {
    return next_heartbeat([epoch](const Heartbeat& b) { return b.kind == "presence" && b.epoch == epoch; });
  }

  static std::optional<Heartbeat> decode(const Received& received) {
    Heartbeat beat;
    const std::string prefix = "org.org-1.compute.cmp-1.";
    if (!received.subject.starts_with(prefix)) return std::nullopt;
    const std::string rest = received.subject.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos) return std::nullopt;
    beat.kind = rest.substr(0, dot);
    const auto epoch = common::parse_decimal<std::uint64_t>(rest.substr(dot + 1));
    if (!epoch) return std::nullopt;
    beat.epoch = *epoch;
    if (beat.kind == "presence") {
      wire::PresenceMessage message;
      if (!message.ParseFromString(received.payload)) return std::nullopt;
      beat.sequence = message.sequence();
      beat.state = message.state();
    } else if (beat.kind == "health") {
      wire::HealthReport message;
      if (!message.ParseFromString(received.payload)) return std::nullopt;
      beat.sequence = message.sequence();
      beat.checks = message.checks_size();
    } else {
      return std::nullopt;
    }
    return beat;
  }

  // Moves the manual clock in `step`s until `condition` holds; false when it still does not after
  // `steps` of them.
  bool advance_until(const std::function<bool()>& condition, runtime::Clock::duration step, int steps) {
    for (int i = 0; i < steps; ++i) {
      if (eventually(condition, 300ms)) return true;
      clock_->advance(step);
    }
    return eventually(condition, 300ms);
  }

  std::size_t requests(std::string_view method, std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : sim_->requests()) {
      if (request.method == method && request.path == path) ++count;
    }
    return count;
  }
  std::size_t passes() const { return requests("GET", "/api/compute/instances"); }

  std::size_t accepted_inventories() {
    std::lock_guard lock(platform_.mutex);
    return platform_.accepted_inventories.size();
  }

  void set_contract(std::vector<nlohmann::ordered_json> entries) {
    nlohmann::ordered_json contract;
    contract["protocolVersion"] = 1;
    contract["instances"] = std::move(entries);
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts["cmp-1"] = std::move(contract);
  }

  static nlohmann::ordered_json entry(const std::string& id, std::optional<std::string> image) {
    nlohmann::ordered_json e;
    e["instanceId"] = id;
    e["desiredRuntimeState"] = "started";
    e["desiredStateRevision"] = 1;
    if (image) e["workload"] = {{"ociReference", *image}};
    return e;
  }

  void set_suspended(bool suspended) {
    std::lock_guard lock(platform_.mutex);
    platform_.organizations[0].suspended = suspended;
  }

  runtime::Runtime rt_{2, 4};
  // Fresh for every SetUp: the table test starts one run per case.
  std::optional<testing::ScratchDir> scratch_;
  std::filesystem::path dir_;
  // The simulated platform; its parts under the names the tests use.
  testing::PlatformWorld world_;
  std::unique_ptr<testing::NatsServer>& nats_ = world_.nats;
  std::unique_ptr<testing::PlatformSimulator>& sim_ = world_.sim;
  testing::SimPlatformState& platform_ = world_.state;
  std::unique_ptr<TestPeer> peer_;
  common::NKeyPair key_ = common::NKeyPair::create_user().value();
  PersistedComputeState state_;
  std::shared_ptr<MemorySeedStore> seeds_ = std::make_shared<MemorySeedStore>();
  std::shared_ptr<CountingStateStore> store_;
  std::shared_ptr<runtime::WatchSender<ComputeStatus>> status_ =
      std::make_shared<runtime::WatchSender<ComputeStatus>>(
          runtime::make_watch(ComputeStatus::not_enrolled()).first);
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability_ =
      std::make_shared<runtime::WatchSender<Reachability>>(runtime::make_watch(Reachability::kUnknown).first);
  runtime::WatchSender<LocalPolicy> policy_ = runtime::make_watch(LocalPolicy{}).first;
  // The wall clock is today's, so that the simulator's expiry times mean what they say.
  std::shared_ptr<runtime::ManualClock> clock_ =
      std::make_shared<runtime::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  std::shared_ptr<ScriptedExecutor> host_ = std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{
      .serves_workloads = false, .serves_host_access = true, .capabilities = {{"desktop_capture", "1"}}});
  std::shared_ptr<ScriptedExecutor> container_ = std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{
      .serves_workloads = true, .serves_host_access = false, .capabilities = {{"container_runtime", "1"}}});
  std::mutex mutex_;
  std::shared_ptr<InstanceExecutor> engine_;  // what the container factory yields
  std::optional<HostAccessInputs> host_inputs_;
  bool routable_ = true;
  runtime::CancellationToken shutdown_;
  std::optional<runtime::JoinHandle<void>> task_;
};

TEST_F(DaemonTest, RefreshAtStartSavesTheNewEpochOnceAndTheRunServesUntilCancelled) {
  // The supervisor's load fills the seed cache; the daemon's save must not rewrite the credential store.
  ASSERT_TRUE(store_->ComputeStateStore::save_persisted_state(state_));
  ASSERT_TRUE(store_->load_persisted_state());
  const int seed_writes = seeds_->writes;

  start();
  ASSERT_TRUE(eventually([&] { return store_->saves == 1; }));
  EXPECT_EQ(status(), ComputeStatus::running(identity_of(state_)));
  const auto saved = store_->load_persisted_state();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->connection_epoch, 6u) << "a rotation moves the epoch";
  EXPECT_EQ((*saved)->inventory_revision, 3u);
  EXPECT_EQ(seeds_->writes, seed_writes);

  EXPECT_FALSE(task_->is_finished());
  shutdown_.cancel();
  ASSERT_TRUE(join());
  EXPECT_EQ(store_->saves, 1);
  EXPECT_TRUE(status().is<ComputeStatus::Running>()) << "a cancelled run leaves the status to its stopper";
}

struct RunFailure {
  const char* name;
  std::function<void(DaemonTest&)> arrange;
  std::string detail;
  ErrorCode code;
  bool needs_recovery;
};

TEST_F(DaemonTest, FailuresEndTheRunWithAFailedStatus) {
  const std::vector<RunFailure> cases = {
      {"unknown machine session",
       [](DaemonTest& t) {
         std::lock_guard lock(t.platform_.mutex);
         t.platform_.computes.clear();
       },
       "machine session refresh denied: machine identity denied (HTTP 403): ", ErrorCode::identityRejected,
       true},
      {"unusable seed", [](DaemonTest& t) { t.state_.nkey_seed = "SUNOTASEED"; },
       "persisted NKey seed is unusable: ", ErrorCode::identityUnusable, true},
      {"unusable origin", [](DaemonTest& t) { t.state_.api_public_origin += "/"; },
       "machine identity protocol error: ", ErrorCode::unexpectedServerResponse, false},
      {"state not saved", [](DaemonTest& t) { t.store_->refuse_saves = true; },
       "compute state backend error: disk full", ErrorCode::stateUnreadable, false},
      {"no CONTROL server listed",
       [](DaemonTest& t) {
         std::lock_guard lock(t.platform_.mutex);
         t.platform_.nats = nullptr;
       },
       "CONTROL protocol error: credential bundle listed no NATS servers", ErrorCode::offline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    common::LogCapture logs;
    start();
    ASSERT_TRUE(join()) << "the run ends by itself";
    const auto ended = status();
    const auto* failed = ended.get_if<ComputeStatus::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->failure.detail, StartsWith(c.detail));
    EXPECT_EQ(failed->failure.code, c.code);
    EXPECT_EQ(failed->needs_recovery, c.needs_recovery);
    EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const common::CapturedLogLine& line) {
      return line.level == common::LogLevel::kError && line.text.starts_with("compute daemon stopped error=");
    }));
    TearDown();
  }
}

// An exception out of a sync pass is a panic of the run. The epoch's heartbeat ends with the epoch:
// left running, it would publish its next presence on the CONTROL connection the run has freed and
// count a contact after the run reset reachability.
TEST_F(DaemonTest, AnExceptionInsideASyncPassEndsTheRunAsAPanicWithItsHeartbeat) {
  engine_ = container_;
  set_contract({entry("i-1", "reg/app:1")});
  container_->set_start_hook([](const RuntimeContractEntry&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("the engine's answer broke the executor");
    co_return;
  });
  common::LogCapture logs;
  start();
  ASSERT_TRUE(join()) << "the run ends by itself";
  EXPECT_EQ(container_->count("start_instance", "i-1"), 1u);
  const auto ended = status();
  const auto* failed = ended.get_if<ComputeStatus::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure, (client_core::CommandError{
                                 ErrorCode::unexpected,
                                 "the compute daemon panicked: the engine's answer broke the executor"}));
  EXPECT_FALSE(failed->needs_recovery);
  EXPECT_TRUE(logs.contains("compute daemon panicked message=\"the engine's answer broke the executor\"",
                            "velkor_desktop_core::supervisor"));
  EXPECT_EQ(host_->count("on_daemon_stopped"), 1u);
  EXPECT_EQ(container_->count("on_daemon_stopped"), 1u);
  EXPECT_EQ(reachability_->borrow(), Reachability::kUnknown);

  // Past a presence and a health interval: nothing of the ended epoch may beat any more.
  ASSERT_TRUE(next_presence(6)) << "the epoch's first presence";
  clock_->advance(60s);
  EXPECT_FALSE(peer_->next(2s));
  EXPECT_EQ(reachability_->borrow(), Reachability::kUnknown);
}

TEST_F(DaemonTest, CancellingDuringTheRefreshEndsTheRunWithoutSaving) {
  sim_->script("POST", "/api/compute/session-challenges", {testing::SimAnswer::delay(60s)});
  common::LogCapture logs;
  start();
  ASSERT_TRUE(sim_->wait_for_requests("POST", "/api/compute/session-challenges", 1, kBoundedWait));
  shutdown_.cancel();
  ASSERT_TRUE(join());
  EXPECT_EQ(store_->saves, 0);
  EXPECT_FALSE(logs.contains("connection epoch established"));
  EXPECT_TRUE(status().is<ComputeStatus::Running>());
  EXPECT_EQ(host_->count("on_daemon_stopped"), 1u);
  EXPECT_EQ(reachability_->borrow(), Reachability::kUnknown);
}

TEST_F(DaemonTest, RunsAConnectionEpochAndSaysGoodbyeWhenCancelled) {
  start();
  ASSERT_TRUE(eventually([&] { return running(); }));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "compute-state.lock"));
  {
    std::lock_guard lock(mutex_);
    ASSERT_TRUE(host_inputs_);
    EXPECT_EQ(host_inputs_->session_grant_keys_url, sim_->origin() + "/api/signaling/platform-jwks");
    EXPECT_EQ(host_inputs_->identity, identity_of(state_));
  }

  // The epoch's first presence, then the heartbeats on the epoch's own sequences.
  auto first = next_presence(6);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->state, wire::PRESENCE_STATE_ONLINE);
  EXPECT_TRUE(eventually([&] { return reachability_->borrow() == Reachability::kReachable; }));
  EXPECT_EQ(host_->count("on_api_token"), 1u);
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1; }));
  ASSERT_TRUE(eventually([&] { return passes() == 1; }));
  {
    std::lock_guard lock(platform_.mutex);
    const auto& host = platform_.accepted_inventories[0].host;
    EXPECT_EQ(host["capabilities"],
              nlohmann::ordered_json::parse(R"([{"kind":"desktop_capture","version":"1"}])"));
    EXPECT_EQ(host["localPolicy"],
              nlohmann::ordered_json::parse(R"({"hostAccess":2,"containerExecution":1})"));
  }

  clock_->advance(15s);
  auto second = next_presence(6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  clock_->advance(45s);
  auto health = next_heartbeat([](const Heartbeat& b) { return b.kind == "health"; });
  ASSERT_TRUE(health);
  EXPECT_EQ(health->sequence, 1u);
  EXPECT_EQ(health->checks, 2) << "no disk guard without a container engine";

  // Cancelling: the disconnect presence, then the executors are told, within the 2 s limit.
  const auto cancelled_at = std::chrono::steady_clock::now();
  shutdown_.cancel();
  auto goodbye =
      next_heartbeat([](const Heartbeat& b) { return b.state == wire::PRESENCE_STATE_DISCONNECTING; });
  ASSERT_TRUE(goodbye);
  ASSERT_TRUE(join());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(goodbye->epoch, 6u);
  EXPECT_EQ(host_->count("on_daemon_stopped"), 1u);
  EXPECT_EQ(reachability_->borrow(), Reachability::kUnknown);
  EXPECT_TRUE(running()) << "a cancelled run leaves the status to its stopper";
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameStateFileFailsAtItsLock) {
  start();
  ASSERT_TRUE(eventually([&] { return running(); }));

  auto second_status = std::make_shared<runtime::WatchSender<ComputeStatus>>(
      runtime::make_watch(ComputeStatus::not_enrolled()).first);
  auto handles2 = handles();
  handles2.status = second_status;
  auto second =
      runtime::spawn(rt_.executor(), run_daemon(state_, std::move(handles2), runtime::CancellationToken()));
  auto joined = boost::asio::co_spawn(rt_.executor(), second.join(), boost::asio::use_future);
  ASSERT_EQ(joined.wait_for(kBoundedWait), std::future_status::ready);
  const auto ended = second_status->borrow();
  ASSERT_TRUE(ended.is<ComputeStatus::Failed>());
  EXPECT_EQ(ended.get_if<ComputeStatus::Failed>()->failure,
            (client_core::CommandError{ErrorCode::unexpected, "another `velkor compute` is using " +
                                                                  (dir_ / "compute-state.json").string()}));
  EXPECT_EQ(host_->count("on_daemon_stopped"), 0u) << "the second run took no other step";
  EXPECT_TRUE(running());
}

TEST_F(DaemonTest, CommandsDuringAPassGiveExactlyOneMorePass) {
  engine_ = container_;
  set_contract({entry("i-1", "reg/app:1")});
  // The epoch's first pass waits inside the Instance's start until the test lets it go on.
  auto [release, released] = runtime::make_channel<bool>(1);
  auto gate = std::make_shared<runtime::Receiver<bool>>(std::move(released));
  container_->set_start_hook(
      [gate](const RuntimeContractEntry&) -> boost::asio::awaitable<void> { (void)co_await gate->recv(); });
  start();
  ASSERT_TRUE(eventually([&] { return container_->count("start_instance", "i-1") == 1; }));
  ASSERT_TRUE(next_presence(6));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(peer_->publish("org.org-1.compute.cmp-1.command", "sync"));
  // A heartbeat published after the commands arrived proves the daemon's client has read them.
  clock_->advance(15s);
  ASSERT_TRUE(next_presence(6));
  container_->set_start_hook(nullptr);
  ASSERT_TRUE(release.try_send(true));

  ASSERT_TRUE(
      eventually([&] { return passes() == 2 && requests("PUT", "/api/compute/instances/runtime") == 2; }));
  // One more command: one more pass, and no pass was left over from the ten.
  ASSERT_TRUE(peer_->publish("org.org-1.compute.cmp-1.command", "sync"));
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/compute/instances/runtime") == 3; }));
  EXPECT_EQ(passes(), 3u);

  // An executor's change signal is a trigger too.
  container_->signal_change();
  ASSERT_TRUE(eventually([&] { return passes() == 4; }));
}

TEST_F(DaemonTest, AContractIsReconciledThroughTheExecutorsAndReported) {
  engine_ = container_;
  auto desk = entry("i-work", "reg/app:1");
  desk["commandId"] = "c-1";
  set_contract({entry("i-host", std::nullopt), desk});
  start();
  // The request is logged before its handler records the report, so wait for the report itself.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(platform_.mutex);
    return platform_.runtime.reports.size() == 1;
  }));
  EXPECT_EQ(host_->count("start_instance", "i-host"), 1u);
  EXPECT_EQ(container_->count("start_instance", "i-work"), 1u);
  EXPECT_EQ(host_->count("start_instance", "i-work"), 0u);

  std::lock_guard lock(platform_.mutex);
  ASSERT_EQ(platform_.runtime.reports.size(), 1u);
  const std::string at = std::to_string(clock_->unix_ms());
  EXPECT_EQ(platform_.runtime.reports[0].body.dump(),
            R"({"protocolVersion":1,"reports":[{"instanceId":"i-host","observedRuntimeState":"running",)"
            R"("observedAtUnixMs":)" +
                at +
                R"(},{"instanceId":"i-work","acknowledgedCommandId":"c-1","observedRuntimeState":"running",)"
                R"("observedAtUnixMs":)" +
                at + "}]}");
}

// The contract's disk-guard switch reaches the engine's guard through the pass, and the health report
// carries the disk check exactly while the guard is in force.
TEST_F(DaemonTest, TheContractsDiskGuardSwitchAddsTheDiskCheckToHealthReports) {
  engine_ = container_;
  auto guard = std::make_shared<DiskGuard>();
  container_->set_disk_guard(guard);
  nlohmann::ordered_json contract;
  contract["protocolVersion"] = 1;
  contract["instances"] = nlohmann::ordered_json::array();
  contract["diskGuard"] = true;
  {
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts["cmp-1"] = contract;
  }
  start();
  ASSERT_TRUE(eventually([&] { return guard->request_stamp().has_value(); }));
  clock_->advance(60s);
  auto health = next_heartbeat([](const Heartbeat& b) { return b.kind == "health"; });
  ASSERT_TRUE(health);
  EXPECT_EQ(health->checks, 3) << "daemon, always-ok and disk";

  set_contract({});
  const auto changes = guard->change_count();
  ASSERT_TRUE(peer_->publish("org.org-1.compute.cmp-1.command", "sync"));
  ASSERT_TRUE(eventually([&] { return guard->change_count() > changes; }));
  EXPECT_FALSE(guard->request_stamp());
  clock_->advance(60s);
  health = next_heartbeat([](const Heartbeat& b) { return b.kind == "health"; });
  ASSERT_TRUE(health);
  EXPECT_EQ(health->checks, 2);
}

TEST_F(DaemonTest, AnInventoryConflictIsAnsweredByOneRebuiltReportWithTheSameId) {
  nlohmann::ordered_json conflict;
  conflict["code"] = "inventory_revision_conflict";
  conflict["message"] = "the inventory is at another revision";
  conflict["currentRevision"] = 3;
  sim_->script("PUT", "/api/compute/inventory",
               {testing::SimAnswer::respond(testing::SimResponse::json(409, conflict))});
  {
    // The machine believes in an older revision than the platform.
    std::lock_guard lock(platform_.mutex);
    platform_.computes["cmp-1"].inventory_revision = 3;
  }
  start();
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1; }));
  std::vector<nlohmann::json> bodies;
  for (const auto& request : sim_->requests()) {
    if (request.method == "PUT" && request.path == "/api/compute/inventory") {
      bodies.push_back(nlohmann::json::parse(request.body));
    }
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["reportId"], bodies[1]["reportId"]);
  EXPECT_EQ(bodies[1]["expectedRevision"], 3);
  EXPECT_EQ(bodies[1]["clientVersion"], "1.2.3");
}

TEST_F(DaemonTest, PolicyChangesAndALateEngineReachThePlatform) {
  start();
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1 && passes() == 1; }));

  policy_.send(LocalPolicy{PolicyAllowance::kAllowed, PolicyAllowance::kAllowed});
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 2 && passes() == 2; }));
  {
    std::lock_guard lock(platform_.mutex);
    EXPECT_EQ(platform_.accepted_inventories[1].host["localPolicy"]["hostAccess"], 1);
  }

  // The engine probe finds the engine within one probe period: a report and a pass follow.
  {
    std::lock_guard lock(mutex_);
    engine_ = container_;
  }
  clock_->advance(5s);
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 3 && passes() == 3; }));
  std::lock_guard lock(platform_.mutex);
  EXPECT_EQ(platform_.accepted_inventories[2].host["capabilities"].size(), 2u);
}

// The engine goes while its Instance runs: the container member's change stream ends, and that end is
// the sign to ask the engine at once rather than at the next 300 s tick. The probe then serves until
// the engine answers; its return is reported and the Instance is started and reported again.
TEST_F(DaemonTest, AnEngineThatGoesIsSeenAtOnceAndItsInstanceRunsAgainWhenItIsBack) {
  engine_ = container_;
  set_contract({entry("i-work", "reg/app:1")});
  const auto last_state = [&] {
    std::lock_guard lock(platform_.mutex);
    const auto& body = platform_.runtime.reports.back().body;
    return body["reports"][0]["observedRuntimeState"].get<std::string>();
  };
  // Whether the last inventory the platform accepted names an engine.
  const auto engine_reported = [&] {
    std::lock_guard lock(platform_.mutex);
    for (const auto& capability : platform_.accepted_inventories.back().host["capabilities"]) {
      if (capability["kind"] == "container_runtime") return true;
    }
    return false;
  };
  // A notice reaches the run only once it follows the stream: one is sent until a pass answers.
  const auto heard = [&] {
    const auto before = passes();
    return eventually([&] {
      container_->signal_change();
      return passes() > before;
    });
  };
  common::LogCapture logs;
  start();
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1 && passes() == 1; }));
  EXPECT_TRUE(engine_reported());
  ASSERT_TRUE(heard()) << "the run follows the container member's stream";
  ASSERT_TRUE(eventually([&] { return last_state() == "running"; }));
  const auto running = container_->observation("i-work");
  ASSERT_TRUE(running && running->is<InstanceObservation::Running>());
  const auto spec = running->get_if<InstanceObservation::Running>()->spec;

  // As the container executor meets it: its event stream ends, and the engine answers nothing.
  auto inventories = accepted_inventories();
  auto passes_before = passes();
  container_->set_capabilities({});
  container_->set_observation("i-work", InstanceObservation::Unavailable{});
  container_->end_changes();
  ASSERT_TRUE(advance_until(
      [&] { return accepted_inventories() > inventories && passes() > passes_before && !engine_reported(); },
      1s, 10))
      << "the loss is seen within 10 s";
  EXPECT_TRUE(logs.contains("no container engine answers; this Compute runs no containers until one does",
                            "velkor_compute_core::daemon"));

  // 30 s later the engine is back; it stopped the container as it went. The probe finds it, the
  // inventory says so and the pass starts the Instance again: it did not stop by itself.
  clock_->advance(30s);
  inventories = accepted_inventories();
  container_->set_observation("i-work", InstanceObservation::Stopped{StoppedVerdict::Keep{}, spec, false});
  container_->set_capabilities({{"container_runtime", "1"}});
  ASSERT_TRUE(advance_until(
      [&] {
        return accepted_inventories() > inventories && container_->count("start_instance", "i-work") == 2;
      },
      1s, 6))
      << "the probe serves while no engine answers";
  EXPECT_TRUE(engine_reported());
  EXPECT_TRUE(eventually([&] { return last_state() == "running"; }));

  // The member's stream is followed again: a container death is heard at once.
  EXPECT_TRUE(heard());
}

TEST_F(DaemonTest, AHandedSoftwareUpdaterIsOfferedAndClaimsFromEachPass) {
  SoftwareUpdaterOptions options;
  options.program_path = dir_ / "velkor";
  auto updater =
      std::make_shared<SoftwareUpdater>(UpdateTarget{"velkor", "Velkor", "velkor", "1.0.0", sim_->origin(),
                                                     "", "", "install the release by hand"},
                                        options, rt_.executor(), rt_.blocking());
  nlohmann::ordered_json contract;
  contract["protocolVersion"] = 1;
  contract["instances"] = nlohmann::ordered_json::array();
  contract["softwareUpdate"] = {{"requestId", "req-1"}, {"targetVersion", "0.9.0"}};
  {
    std::lock_guard lock(platform_.mutex);
    platform_.runtime.contracts["cmp-1"] = contract;
  }
  common::LogCapture logs;
  auto run_handles = handles();
  run_handles.software_updater = updater;
  task_.emplace(runtime::spawn(rt_.executor(), run_daemon(state_, std::move(run_handles), shutdown_)));

  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1; }));
  {
    std::lock_guard lock(platform_.mutex);
    EXPECT_EQ(platform_.accepted_inventories[0].host["capabilities"],
              nlohmann::ordered_json::parse(
                  R"([{"kind":"desktop_capture","version":"1"},{"kind":"software_update","version":"1"}])"));
  }
  // The pass hands the contract's request to the updater, which refuses an older release.
  ASSERT_TRUE(eventually([&] {
    return logs.contains(
        "ignoring a compute update that is not a newer stable release version=0.9.0 installed=1.0.0",
        "velkor_compute_core::software_update");
  }));
  shutdown_.cancel();
  ASSERT_TRUE(join());
}

TEST_F(DaemonTest, ASuspensionInsideAnEpochPausesTheRunUntilTheOrganizationIsBack) {
  {
    std::lock_guard lock(platform_.mutex);
    platform_.api_token_lifetime = 2min;
  }
  start();
  ASSERT_TRUE(next_presence(6));
  set_suspended(true);

  // The API token's renewal meets the suspension: the executors are told, the epoch says goodbye.
  clock_->advance(1min + kPastExpiry);
  ASSERT_TRUE(eventually([&] { return status().is<ComputeStatus::Failed>(); }));
  const auto suspended = status();
  const auto* failed = suspended.get_if<ComputeStatus::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure.code, ErrorCode::organizationSuspended);
  EXPECT_FALSE(failed->needs_recovery);
  auto goodbye =
      next_heartbeat([](const Heartbeat& b) { return b.state == wire::PRESENCE_STATE_DISCONNECTING; });
  ASSERT_TRUE(goodbye);

  // The paused rotation keeps asking without telling the executors again.
  const auto challenges = requests("POST", "/api/compute/session-challenges");
  ASSERT_TRUE(advance_until(
      [&] { return requests("POST", "/api/compute/session-challenges") >= challenges + 3; }, 1s, 20));
  EXPECT_EQ(host_->count("on_organization_suspended"), 1u);

  set_suspended(false);
  ASSERT_TRUE(advance_until([&] { return running(); }, 1s, 70));
  auto back = next_presence(7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 1u);
  EXPECT_EQ(host_->count("on_organization_suspended"), 1u);
}

TEST_F(DaemonTest, TheEpochRotatesBeforeTheControlCredentialsExpire) {
  {
    std::lock_guard lock(platform_.mutex);
    platform_.nats_token_lifetime = 5min;
  }
  common::LogCapture logs;
  start();
  ASSERT_TRUE(next_presence(6));
  clock_->advance(4min + kPastExpiry);
  auto rotated = next_presence(7);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->sequence, 1u);
  EXPECT_TRUE(logs.contains("CONTROL credentials near expiry; rotating connection epoch"));
  EXPECT_EQ(store_->saves, 2) << "each rotation saves its new epoch";
}

TEST_F(DaemonTest, AStoppedServerEndsTheEpochAndTheNextOneConnectsWhenItIsBack) {
  common::LogCapture logs;
  start();
  ASSERT_TRUE(next_presence(6));
  nats_->stop();
  ASSERT_TRUE(
      eventually([&] { return logs.contains("CONTROL subscription ended; rotating connection epoch"); }));
  ASSERT_TRUE(eventually([&] { return store_->saves == 2; })) << "the next epoch's refresh";
  ASSERT_TRUE(nats_->restart());
  ASSERT_TRUE(advance_until([&] { return requests("GET", "/api/compute/instances") >= 2; }, 1s, 90));
  auto next = next_presence(7);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 1u);
}

TEST_F(DaemonTest, AFailedSaveAfterARenewalIsRetriedByTheNextPass) {
  {
    std::lock_guard lock(platform_.mutex);
    platform_.api_token_lifetime = 2min;
  }
  common::LogCapture logs;
  start();
  // The first accepted inventory moves the platform's revision, which the renewal then hands out.
  ASSERT_TRUE(eventually([&] { return accepted_inventories() == 1 && store_->saves == 1; }));
  store_->refuse_saves = true;
  clock_->advance(1min + kPastExpiry);
  ASSERT_TRUE(eventually([&] {
    return logs.contains("state persistence failed error=\"compute state backend error: disk full\"");
  }));
  EXPECT_TRUE(running()) << "the epoch goes on";

  store_->refuse_saves = false;
  const int saves = store_->saves;
  ASSERT_TRUE(peer_->publish("org.org-1.compute.cmp-1.command", "sync"));
  ASSERT_TRUE(eventually([&] { return store_->saves > saves; }));
  const auto saved = store_->load_persisted_state();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->inventory_revision, 4u);
}

TEST_F(DaemonTest, CancellingTheRoutableAddressDetectionEndsTheRunNormally) {
  routable_ = false;
  testing::ScopedEnv advertise("VELKOR_COMPUTE_CONTAINER_ADVERTISE_IP", "auto");
  common::LogCapture logs;
  start();
  ASSERT_TRUE(eventually([&] { return clock_->sleeper_count() > 0; })) << "detection waits for its next try";
  shutdown_.cancel();
  ASSERT_TRUE(join());
  EXPECT_EQ(status(), ComputeStatus::not_enrolled()) << "the run never turned running";
  EXPECT_EQ(host_->count("on_daemon_stopped"), 1u) << "host access's watcher is stopped";
  EXPECT_EQ(requests("POST", "/api/compute/session-challenges"), 0u);
  EXPECT_FALSE(logs.contains("compute daemon stopped"));
}

// The refresh is raced against the token with `||`, whose two sides are spawned coroutines; with the
// token cancelled before the run starts, the race must end at once and cleanly every time (with Boost
// 1.81 a side cancelled before its body runs would throw out of its thread and end the process).
TEST_F(DaemonTest, ATokenCancelledBeforeTheStartEndsTheRunCleanly) {
  constexpr int kRounds = 50;
  // A refresh that got its request out waits for an answer that never comes in time: the token is the
  // only way a round can end.
  sim_->script("POST", "/api/compute/session-challenges",
               std::vector<testing::SimAnswer>(kRounds, testing::SimAnswer::delay(60s)));
  common::LogCapture logs;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    shutdown_ = runtime::CancellationToken();
    shutdown_.cancel();
    start();
    auto joined = boost::asio::co_spawn(rt_.executor(), task_->join(), boost::asio::use_future);
    ASSERT_EQ(joined.wait_for(kBoundedWait), std::future_status::ready);
    const auto ended = joined.get();
    ASSERT_TRUE(ended) << ended.error().message;
    task_.reset();
  }
  EXPECT_EQ(store_->saves, 0);
  EXPECT_FALSE(logs.contains("connection epoch established"));
}

// ---- the platform answering badly on each route of a running daemon ----

// A daemon world outside GoogleTest's own fixture, so that several run side by side: a time-out costs
// the HTTP client's real 30 s, which the daemon offers no setting for.
class DaemonWorld final : public DaemonTest {
 public:
  void TestBody() override {}
};

// One route of the running daemon: how its answer is seen and how an attempt on it is brought about.
struct FaultedRoute {
  std::string name;
  std::string method;
  std::string path;
  std::string warning;  // the warn line a failed attempt leaves, before its `error` field
  std::function<void(DaemonWorld&)> arrange;
  // What the platform holds once an attempt succeeded (reports, accepted inventories, removals).
  std::function<std::size_t(DaemonWorld&)> served;
  // Brings about the attempt the fault answers, then the attempt after it.
  std::function<void(DaemonWorld&)> provoke;
  std::function<void(DaemonWorld&)> retry;
};

std::size_t count_lines_starting(const common::LogCapture& logs, const std::string& start) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) count += line.text.starts_with(start) ? 1 : 0;
  return count;
}

std::string last_line_starting(const common::LogCapture& logs, const std::string& start) {
  std::string last;
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with(start)) last = line.text;
  }
  return last;
}

std::vector<std::string> bodies_of(const testing::PlatformSimulator& sim, const std::string& method,
                                   const std::string& path) {
  std::vector<std::string> bodies;
  for (const auto& request : sim.requests()) {
    if (request.method == method && request.path == path) bodies.push_back(request.body);
  }
  return bodies;
}

// Each fault on one route, one after another on one running daemon: the attempt it answers fails with
// its warn line and the platform's words, the run goes on, nothing is sent again within the attempt,
// and the next attempt is served as if nothing had happened.
void play_route_faults(const FaultedRoute& route, const common::LogCapture& logs, DaemonWorld& world) {
  route.arrange(world);
  world.start();
  ASSERT_TRUE(eventually([&] { return route.served(world) == 1; }, kBoundedWait));
  const std::string warning = route.warning + " error=";
  for (const auto fault : testing::kSimFaults) {
    SCOPED_TRACE(testing::sim_fault_name(fault));
    const std::size_t served = route.served(world);
    const std::size_t sent = world.requests(route.method, route.path);
    const std::size_t warnings = count_lines_starting(logs, warning);
    world.sim_->fail_next(route.method, route.path, fault);
    route.provoke(world);
    // A time-out is the HTTP client's 30 s.
    ASSERT_TRUE(eventually([&] { return count_lines_starting(logs, warning) == warnings + 1; }, 45s));
    const std::string expected =
        common::log_fields(route.warning, {{"error", testing::machine_error_text(fault)}});
    if (testing::machine_error_is_whole(fault)) {
      EXPECT_EQ(last_line_starting(logs, warning), expected);
    } else {
      EXPECT_THAT(last_line_starting(logs, warning), StartsWith(expected.substr(0, expected.size() - 1)));
    }
    EXPECT_EQ(route.served(world), served);
    EXPECT_TRUE(world.running());

    route.retry(world);
    ASSERT_TRUE(eventually([&] { return route.served(world) == served + 1; }, kBoundedWait));
    EXPECT_EQ(world.requests(route.method, route.path), sent + 2) << "the failed attempt and the next";
    EXPECT_EQ(count_lines_starting(logs, warning), warnings + 1);
  }
  EXPECT_TRUE(world.running());
}

void run_route_faults(const FaultedRoute& route, const common::LogCapture& logs) {
  SCOPED_TRACE(route.name);
  DaemonWorld world;
  world.SetUp();
  // The run is stopped however the faults' play ended.
  if (world.peer_) play_route_faults(route, logs, world);
  world.TearDown();
}

TEST(DaemonPlatformFaultTest, EachRouteFailsItsAttemptAndServesTheNextOne) {
  const auto sync_command = [](DaemonWorld& w) {
    ASSERT_TRUE(w.peer_->publish("org.org-1.compute.cmp-1.command", "sync"));
  };
  const auto with_instance = [](DaemonWorld& w) {
    w.set_contract({DaemonWorld::entry("i-host", std::nullopt)});
  };
  const auto reports = [](DaemonWorld& w) {
    std::lock_guard lock(w.platform_.mutex);
    return w.platform_.runtime.reports.size();
  };
  const FaultedRoute routes[] = {
      {"runtime contract", "GET", "/api/compute/instances", "runtime sync failed", with_instance, reports,
       sync_command, sync_command},
      {"runtime report", "PUT", "/api/compute/instances/runtime", "runtime report failed", with_instance,
       reports, sync_command, sync_command},
      {"placement", "POST", "/api/compute/instances/placement",
       "asking where Instances stand failed; no declared volume of theirs is removed this pass",
       [](DaemonWorld& w) {
         w.engine_ = w.container_;
         w.container_->set_declared_volumes("i-old", {"vol-old"});
         std::lock_guard lock(w.platform_.mutex);
         w.platform_.runtime.placements["i-old"] = {"archived", 1700000000000};
       },
       [](DaemonWorld& w) { return w.container_->count("remove_archived_volumes", "i-old"); },
       [&](DaemonWorld& w) {
         // Removed by the last pass: declared again, as a volume that came back would be.
         w.container_->set_declared_volumes("i-old", {"vol-old"});
         sync_command(w);
       },
       sync_command},
      {"inventory", "PUT", "/api/compute/inventory", "inventory report failed", [](DaemonWorld&) {},
       [](DaemonWorld& w) { return w.accepted_inventories(); },
       [](DaemonWorld& w) {
         // A changed policy is reported at once.
         const bool allowed = w.policy_.borrow().host_access == PolicyAllowance::kAllowed;
         w.policy_.send(allowed ? LocalPolicy{}
                                : LocalPolicy{PolicyAllowance::kAllowed, PolicyAllowance::kAllowed});
       },
       [](DaemonWorld& w) {
         // The sync tick reports an inventory the platform has not accepted; the same report again.
         w.clock_->advance(300s);
         const auto bodies = bodies_of(*w.sim_, "PUT", "/api/compute/inventory");
         ASSERT_TRUE(eventually(
             [&] { return bodies_of(*w.sim_, "PUT", "/api/compute/inventory").size() > bodies.size(); }));
         const auto sent = bodies_of(*w.sim_, "PUT", "/api/compute/inventory");
         EXPECT_EQ(nlohmann::json::parse(sent.back())["reportId"],
                   nlohmann::json::parse(sent[sent.size() - 2])["reportId"]);
       }},
  };
  common::LogCapture logs;
  std::vector<std::future<void>> runs;
  for (const auto& route : routes) {
    runs.push_back(std::async(std::launch::async, [&route, &logs] { run_route_faults(route, logs); }));
  }
  for (auto& run : runs) run.get();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.text.find("token-1"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace velkor::compute_core
