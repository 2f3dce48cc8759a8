#include "desktop_core/compute_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/nkeys.h"
#include "compute_core/identity/onboarding_error.h"
#include "onboarding_support.h"

namespace velkor::desktop_core::test {
namespace {

using client_core::CommandError;
using client_core::ErrorCode;
using compute_core::ComputeStatus;
using compute_core::PersistedComputeState;

// The real store, counting loads or answering them from a script.
class ScriptedStore final : public compute_core::ComputeStateStore {
 public:
  using ComputeStateStore::ComputeStateStore;
  std::expected<std::optional<PersistedComputeState>, StoreError> load_persisted_state() override {
    ++loads;
    if (answer) return *answer;
    return ComputeStateStore::load_persisted_state();
  }
  std::optional<std::expected<std::optional<PersistedComputeState>, StoreError>> answer;
  std::atomic<int> loads{0};
};

class SupervisorTest : public OnboardingWorld {
 protected:
  void SetUp() override {
    OnboardingWorld::SetUp();
    // The state path exists only once the world is set up.
    scripted_ = std::make_shared<ScriptedStore>(state_path(), seeds_);
  }

  std::shared_ptr<ScriptedStore> scripted_;
};

struct LoadCase {
  const char* name;
  std::expected<std::optional<PersistedComputeState>, StoreError> loaded;
  ComputeStatus expected;
};

TEST_F(SupervisorTest, StartWithoutAUsableStatePublishesWhy) {
  const auto failed = [](ErrorCode code, std::string detail, bool needs_recovery) {
    return ComputeStatus::failed(CommandError{code, std::move(detail)}, needs_recovery);
  };
  const std::vector<LoadCase> cases = {
      {"no state", std::optional<PersistedComputeState>{}, ComputeStatus::not_enrolled()},
      {"corrupt file", std::unexpected(StoreError(StoreError::Corrupt{"expected value at line 1 column 1"})),
       failed(ErrorCode::stateUnreadable, "compute state is corrupt: expected value at line 1 column 1",
              false)},
      {"unreadable file", std::unexpected(StoreError(StoreError::Backend{"permission denied"})),
       failed(ErrorCode::stateUnreadable, "compute state backend error: permission denied", false)},
      {"no credential store", std::unexpected(StoreError(StoreError::CannotStoreHere{"no bus"})),
       failed(ErrorCode::secretStoreUnavailable, "compute state cannot be stored here: no bus", false)},
      {"seed gone",
       std::unexpected(StoreError(StoreError::MissingMachineKey{"no seed", PersistedComputeState{}})),
       failed(ErrorCode::machineKeyMissing, "compute state is missing its machine key: no seed", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_->answer = c.loaded;
    make_supervisor_over(scripted_);
    run(rt_, supervisor_->start());
    EXPECT_EQ(status(), c.expected);
    EXPECT_FALSE(daemon_in_slot());
  }
}

TEST_F(SupervisorTest, AStoredStateRunsOneDaemonUntilSignOutRemovesTheState) {
  make_supervisor_over(scripted_);
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(
      eventually([&] { return running() && requests_to("/api/compute/sessions/{id}/refresh") == 1; }));
  EXPECT_EQ(supervisor_->consent_owner(), "user-1");

  // A start while the daemon runs does nothing, not even a load.
  run(rt_, supervisor_->start());
  EXPECT_EQ(scripted_->loads, 1);
  EXPECT_TRUE(daemon_in_slot());

  ASSERT_TRUE(run(rt_, supervisor_->sign_out()));
  EXPECT_TRUE(status().is<ComputeStatus::NotEnrolled>());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_FALSE(seeds_->seed);
  auto slot = supervisor_->daemon_slot().try_lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot) << "the daemon was stopped and its handle dropped";
}

TEST_F(SupervisorTest, ASignOutThatCannotRemoveTheSeedReportsIt) {
  make_supervisor();
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running(); }));
  seeds_->refuse_delete = true;

  auto signed_out = run(rt_, supervisor_->sign_out());
  ASSERT_FALSE(signed_out);
  const CommandError expected{ErrorCode::stateUnreadable,
                              "compute state backend error: keyring delete failed: refused"};
  EXPECT_EQ(signed_out.error(), expected);
  EXPECT_EQ(status(), ComputeStatus::failed(expected, false));
  EXPECT_FALSE(daemon_in_slot());
}

boost::asio::awaitable<void> count_when_cancelled(runtime::CancellationToken token, std::atomic<int>& ended) {
  co_await token.cancelled();
  ++ended;
}

// A handle that is dropped, or that another is assigned over, cancels its run, which then ends on its
// own; a moved-from handle cancels nothing.
TEST_F(SupervisorTest, ADroppedDaemonHandleCancelsItsRun) {
  std::atomic<int> ended{0};
  auto start = [&](const runtime::CancellationToken& token) {
    return DaemonHandle(token, runtime::spawn(rt_.executor(), count_when_cancelled(token, ended)));
  };
  runtime::CancellationToken first;
  runtime::CancellationToken second;
  std::optional<DaemonHandle> original = start(first);
  {
    DaemonHandle moved = std::move(*original);
    original.reset();
    EXPECT_FALSE(first.is_cancelled());
    moved = start(second);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
  }
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
}

}  // namespace
}  // namespace velkor::desktop_core::test