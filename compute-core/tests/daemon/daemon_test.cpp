#include "compute_core/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "common/nkeys.h"
#include "compute_core/identity/onboarding_error.h"
#include "compute_core/identity/seed_store.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "testing/eventually.h"
#include "testing/platform_simulator.h"
#include "testing/scratch_dir.h"
#include "testing/sim_platform.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;
using client_core::ErrorCode;
using testing::eventually;
using ::testing::StartsWith;

constexpr auto kBoundedWait = 30s;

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
  bool refuse_saves = false;
};

// Members are public so that table cases can arrange the run they start.
class DaemonTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.emplace("daemon");
    shutdown_ = runtime::CancellationToken();
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    testing::register_session_routes(*sim_, platform_);
    store_ = std::make_shared<CountingStateStore>(*dir_ / "compute-state.json", seeds_);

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
    std::lock_guard lock(platform_.mutex);
    platform_.api_origin = sim_->origin();
    platform_.computes["cmp-1"] =
        testing::SimCompute{"cmp-1", "org-1", "ws-1", key_.public_key(), "ses-1", "user-1", 5, 3, "token-1"};
  }

  void TearDown() override {
    if (task_) {
      shutdown_.cancel();
      join();
    }
    sim_.reset();
  }

  void start() {
    reachability_->send(Reachability::kReachable);
    DaemonHandles handles{store_, status_, reachability_, &rt_.blocking(), clock_};
    task_.emplace(runtime::spawn(rt_.executor(), run_daemon(state_, std::move(handles), shutdown_)));
  }

  // Waits (bounded) for the run to end; false when it did not.
  bool join() {
    auto joined = boost::asio::co_spawn(rt_.executor(), task_->join(), boost::asio::use_future);
    const bool ended = joined.wait_for(kBoundedWait) == std::future_status::ready;
    if (ended) task_.reset();
    return ended;
  }

  ComputeStatus status() const { return status_->borrow(); }

  runtime::Runtime rt_{2, 4};
  // Fresh for every SetUp: the table test starts one run per case.
  std::optional<testing::ScratchDir> dir_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
  testing::SimPlatformState platform_;
  common::NKeyPair key_ = common::NKeyPair::create_user().value();
  PersistedComputeState state_;
  std::shared_ptr<MemorySeedStore> seeds_ = std::make_shared<MemorySeedStore>();
  std::shared_ptr<CountingStateStore> store_;
  std::shared_ptr<runtime::WatchSender<ComputeStatus>> status_ =
      std::make_shared<runtime::WatchSender<ComputeStatus>>(
          runtime::make_watch(ComputeStatus::not_enrolled()).first);
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability_ =
      std::make_shared<runtime::WatchSender<Reachability>>(runtime::make_watch(Reachability::kUnknown).first);
  std::shared_ptr<runtime::Clock> clock_ = std::make_shared<runtime::SystemClock>();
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
  EXPECT_EQ(reachability_->borrow(), Reachability::kUnknown);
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

TEST_F(DaemonTest, CancellingDuringTheRefreshEndsTheRunWithoutSaving) {
  sim_->script("POST", "/api/compute/session-challenges", {testing::SimAnswer::delay(60s)});
  common::LogCapture logs;
  start();
  ASSERT_TRUE(sim_->wait_for_requests("POST", "/api/compute/session-challenges", 1, kBoundedWait));
  shutdown_.cancel();
  ASSERT_TRUE(join());
  EXPECT_EQ(store_->saves, 0);
  EXPECT_TRUE(logs.contains("shutting down before a connection epoch was established"));
  EXPECT_TRUE(status().is<ComputeStatus::Running>());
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
  EXPECT_TRUE(logs.contains("shutting down before a connection epoch was established"));
}

}  // namespace
}  // namespace velkor::compute_core