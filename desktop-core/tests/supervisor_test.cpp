/*
 * Drives a ComputeSupervisor through start, shutdown and sign-out against a simulated platform,
 * then checks the status it publishes, the files and seed that remain and the warnings it logs.
 * The fixture adds an observed supervisor, whose store counts loads and clears and whose host
 * access hook hands out a scripted executor. Most daemon tests store an enrolled machine, start,
 * poll until the daemon runs, then stop it and look at what is left. The order they pin for
 * sign-out is daemon first, then the stored state, then the container records. The death test
 * builds its own runtime and supervisor inside the child process.
 */
#include "desktop_core/compute_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "compute_core/identity/onboarding_error.h"
#include "compute_core/identity/seed_store.h"
#include "onboarding_support.h"
#include "support/scripted_executor.h"
#include "testing/secret_service.h"

namespace velkor::desktop_core::test {
namespace {

using client_core::CommandError;
using client_core::ErrorCode;
using compute_core::ComputeStatus;
using compute_core::PersistedComputeState;
using compute_core::test_support::ScriptedExecutor;

// Compared with the target of captured lines. If it differed from the target the supervisor logs
// under, the checks that expect no lines would pass without testing anything.
constexpr std::string_view kSupervisorTestTarget = "velkor_desktop_core::supervisor";

// What the supervisor had done when the store's clear began.
struct AtClear {
  // Each default is a value the test rejects, so a clear that never calls the hook fails the
  // expectations.
  bool executor_slot_empty = false;
  std::size_t host_access_stops = 0;
  bool description_empty = false;
  bool identity_records_present = false;
};

// Public, so that table cases can arrange the world they run in.
class SupervisorTest : public OnboardingWorld {
 public:
  std::filesystem::path data_dir() const { return state_path().parent_path(); }
  // These names must match the files the supervisor removes at sign-out, since the tests create
  // them here and then look for their absence.
  std::filesystem::path provenance_key() const { return data_dir() / "compute-state.provenance.key"; }
  std::filesystem::path provenance_marker() const { return data_dir() / "compute-state.provenance.made"; }
  std::filesystem::path runtime_pins() const { return data_dir() / "compute-state.runtime-pins"; }

  // The records the container side keeps for this identity: a pin store holding a record, the
  // provenance marker and the key.
  void make_identity_records() {
    // Creates the data directory as well, which the marker and key streams below need: an ofstream
    // into a missing directory fails without a word.
    std::filesystem::create_directories(runtime_pins());
    std::ofstream(runtime_pins() / "desk-1") << "pinned";
    std::ofstream(provenance_marker()) << "made";
    std::ofstream(provenance_key()) << "key";
  }
  bool any_identity_record() const {
    // True if even one record is left, so a false result proves that all three are gone.
    return std::filesystem::exists(runtime_pins()) || std::filesystem::exists(provenance_marker()) ||
           std::filesystem::exists(provenance_key());
  }

  // A supervisor over the observed store whose runs get the scripted host access.
  ComputeSupervisor& make_observed_supervisor(std::shared_ptr<compute_core::MachineSeedStore> seeds) {
    // The same store is held twice: `observed_` gives the tests its counters and hook, `store_` is
    // what the supervisor and the fixture's own helpers use.
    observed_ = std::make_shared<ObservedStore>(state_path(), std::move(seeds));
    store_ = observed_;
    SupervisorOptions options{rt_.executor(), &rt_.blocking(), store_, clock_, nullptr, sim_->origin()};
    // Two stages: the supervisor calls the outer function for a builder, which is counted, and the
    // builder records its inputs when it is called. Every run gets the same `host_access_`, so its
    // call counts add up over the runs of one test.
    options.host_access = [this](ComputeSupervisor&) -> compute_core::HostAccessBuilder {
      ++builders_given_;
      return [this](compute_core::HostAccessInputs inputs) {
        // The builder may be called on a runtime thread while the test thread reads the vector.
        std::lock_guard lock(inputs_mutex_);
        host_access_inputs_.push_back(std::move(inputs));
        return host_access_;
      };
    };
    supervisor_ = std::make_shared<ComputeSupervisor>(std::move(options));
    return *supervisor_;
  }

  // Empty when no daemon has its executors in the slot.
  std::optional<RunningExecutors> registered() { return run(rt_, supervisor_->running_executors()); }

  // Asks for the description as host access does, with the run's current API token.
  void describe_machine_now() {
    std::string token;
    {
      // Held for the copy only. The request below goes to the simulated platform, whose handlers
      // may want the same mutex.
      std::lock_guard lock(platform_.mutex);
      token = platform_.computes.at("cmp-1").api_access_token;
    }
    auto api = client_core::build_api_client(sim_->origin());
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(api);
    auto handle = supervisor_->machine_description();
    // Read before the request and passed along with it, so it names the run the question was asked
    // for and not one that starts meanwhile.
    const auto generation = handle->generation();
    run(rt_, describe_machine(std::move(*api), handle, std::move(token), generation));
  }

  std::vector<common::CapturedLogLine> supervisor_warnings() const {
    std::vector<common::CapturedLogLine> found;
    for (auto& line : logs_.lines()) {
      // The capture spans the whole test, so a caller interested in one step has to note the count
      // before it and look only at what follows.
      if (line.target == kSupervisorTestTarget && line.level == common::LogLevel::kWarn)
        found.push_back(line);
    }
    return found;
  }

  common::LogCapture logs_;
  std::shared_ptr<ObservedStore> observed_;
  std::shared_ptr<ScriptedExecutor> host_access_ =
      std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{.serves_workloads = false});
  // Atomic because the hook may run on a runtime thread while the test thread reads the count.
  std::atomic<int> builders_given_{0};
  std::mutex inputs_mutex_;
  std::vector<compute_core::HostAccessInputs> host_access_inputs_;
};

struct StartCase {
  const char* name;
  std::function<void(SupervisorTest&)> arrange;
  std::optional<ErrorCode> code;  // none: not_enrolled
  // Only the beginning is compared, as the text after the colon depends on the underlying error.
  // Unused when `code` is empty.
  std::string detail_prefix;
  bool needs_recovery = false;
};

TEST_F(SupervisorTest, StartWithoutAUsableStatePublishesWhyAndLogsNothing) {
  // The unreadable case puts a directory where the state file belongs, because that cannot be read
  // as a file even by root, whom permission bits would not stop.
  const std::vector<StartCase> cases = {
      {"no state file", [](SupervisorTest&) {}, std::nullopt, ""},
      {"corrupt file",
       [](SupervisorTest& t) {
         // The loop has just removed this directory, and the stream cannot create it.
         std::filesystem::create_directories(t.data_dir());
         std::ofstream(t.state_path()) << "{ not json";
       },
       ErrorCode::stateUnreadable, "compute state is corrupt: "},
      {"unreadable file",
       [](SupervisorTest& t) { std::filesystem::create_directories(t.state_path() / "not-a-file"); },
       ErrorCode::stateUnreadable, "compute state backend error: "},
      {"seed gone from the credential store",
       [](SupervisorTest& t) {
         // Stores state and seed together, then takes only the seed away, so the state loads but
         // its key is missing. This is the one case that asks for recovery.
         t.store_enrolled_machine();
         t.seeds_->seed.reset();
       },
       ErrorCode::machineKeyMissing, "compute state is missing its machine key: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the directory that stands in for the state file in one case would still be
    // there in the next.
    std::filesystem::remove_all(data_dir());
    make_supervisor();
    c.arrange(*this);
    // Taken before the start, so `has_changed` reports a publication by the start itself.
    // Comparing values could not show one when not_enrolled is published over not_enrolled.
    auto receiver = supervisor_->status();
    run(rt_, supervisor_->start());

    EXPECT_TRUE(receiver.has_changed()) << "the status is published even when it stays not_enrolled";
    const auto now = status();
    if (!c.code) {
      EXPECT_EQ(now, ComputeStatus::not_enrolled());
    } else {
      // Must stop the test on another status, as the `std::get` below would throw.
      ASSERT_TRUE(now.is<ComputeStatus::Failed>());
      const auto& failed = std::get<ComputeStatus::Failed>(now.value);
      EXPECT_EQ(failed.failure.code, *c.code);
      EXPECT_THAT(failed.failure.detail, ::testing::StartsWith(c.detail_prefix));
      EXPECT_EQ(failed.needs_recovery, c.needs_recovery);
    }
    EXPECT_FALSE(daemon_in_slot());
    EXPECT_FALSE(run(rt_, supervisor_->running_executors()));
  }
  // Covers the lines of all cases and of every level, not only warnings.
  for (const auto& line : logs_.lines()) EXPECT_NE(line.target, kSupervisorTestTarget) << line.text;
}

// Each run builds its host access through the hook; the daemon registers it with its composite in
// the executor slot and empties the slot when it stops.
TEST_F(SupervisorTest, EachDaemonRunRegistersItsExecutorsUntilItStops) {
  make_observed_supervisor(seeds_);
  store_enrolled_machine();
  EXPECT_FALSE(registered());
  // Read before the start, to be compared with the value the run leaves.
  const auto generation = supervisor_->machine_description()->generation();
  run(rt_, supervisor_->start());
  // The start may return before the daemon is up, so the status is polled.
  ASSERT_TRUE(eventually([&] { return running(); }));
  EXPECT_GT(supervisor_->machine_description()->generation(), generation)
      << "the run cleared the description of any earlier run";
  EXPECT_EQ(supervisor_->consent_broker()->owner(), "user-1");
  auto executors = registered();
  ASSERT_TRUE(executors);
  EXPECT_EQ(executors->host_access, host_access_);
  EXPECT_TRUE(executors->composite);
  {
    std::lock_guard lock(inputs_mutex_);
    ASSERT_EQ(host_access_inputs_.size(), 1u);
    EXPECT_EQ(host_access_inputs_[0].identity.compute_id, "cmp-1");
    EXPECT_EQ(host_access_inputs_[0].session_grant_keys_url, sim_->origin() + "/api/signaling/platform-jwks");
  }

  // A start while the daemon runs does nothing, not even a load.
  run(rt_, supervisor_->start());
  EXPECT_EQ(observed_->loads, 1);
  EXPECT_EQ(builders_given_, 1);

  run(rt_, supervisor_->shutdown());
  EXPECT_FALSE(daemon_in_slot());
  EXPECT_FALSE(registered()) << "the stop returns only once the daemon has emptied the slot";
  // The scripted host access is told of the stop exactly once per run; this is the first.
  EXPECT_EQ(host_access_->count("on_daemon_stopped"), 1u);

  // The next run takes the owner of the state it starts with; without one nobody is admitted unasked.
  auto state = stored_state();
  ASSERT_TRUE(state);
  // Loading, editing and saving keeps the rest of the enrolment, so the second run differs from
  // the first only in having no owner.
  state->owner_user_id.reset();
  ASSERT_TRUE(store_->save_persisted_state(*state));
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running() && registered().has_value(); }));
  EXPECT_EQ(supervisor_->consent_broker()->owner(), std::nullopt);
  // One builder for each of the two runs, none for the start that found the daemon running.
  EXPECT_EQ(builders_given_, 2);
}

TEST_F(SupervisorTest, SignOutStopsTheDaemonBeforeTheIdentityGoes) {
  // KeyringSeedStore works through a credential service on the session bus, so both must be up
  // before the machine's seed is stored.
  auto bus = testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto secrets = testing::SecretService::start(**bus);
  ASSERT_TRUE(secrets) << secrets.error();
  testing::register_identity_routes(*sim_, platform_);
  make_observed_supervisor(std::make_shared<compute_core::KeyringSeedStore>());
  store_enrolled_machine();
  make_identity_records();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running(); }));
  // The run's first refresh replaces the API token; a description asked with the old one is refused.
  ASSERT_TRUE(eventually([&] {
    // Each try reads the token anew, so a try refused for the old token is followed by one with
    // the replacement.
    describe_machine_now();
    return supervisor_->machine_description()->current().has_value();
  }));

  AtClear at_clear;
  // Runs inside the store's clear, the one moment at which the order of stop, clear and removal
  // can be seen.
  observed_->on_clear = [&] {
    // Trying the lock instead of waiting for it means a slot still held makes the test fail rather
    // than hang. The first dereference reaches the guard, the second the optional it protects,
    // which has to be empty.
    auto slot = supervisor_->executor_slot().try_lock();
    at_clear.executor_slot_empty = slot && !**slot;
    at_clear.host_access_stops = host_access_->count("on_daemon_stopped");
    at_clear.description_empty = !supervisor_->machine_description()->current();
    at_clear.identity_records_present = std::filesystem::exists(runtime_pins() / "desk-1") &&
                                        std::filesystem::exists(provenance_marker()) &&
                                        std::filesystem::exists(provenance_key());
  };
  // Subscribed after the description arrived and before the sign-out, so a change it reports comes
  // from the sign-out.
  auto description = supervisor_->machine_description()->subscribe();

  ASSERT_TRUE(run(rt_, supervisor_->sign_out()));
  EXPECT_TRUE(at_clear.executor_slot_empty);
  EXPECT_EQ(at_clear.host_access_stops, 1u);
  EXPECT_TRUE(at_clear.description_empty);
  EXPECT_TRUE(at_clear.identity_records_present) << "the container records go only after the clear";

  EXPECT_EQ(status(), ComputeStatus::not_enrolled());
  EXPECT_TRUE(description.has_changed());
  EXPECT_EQ(description.borrow(), std::nullopt);
  EXPECT_FALSE(daemon_in_slot());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_FALSE(any_identity_record());
  // A new store object, so the answer comes from the credential service. The outer result says
  // whether the read worked, the inner one whether a seed was found; without the first check a
  // failed read could pass for a missing seed.
  auto seed = compute_core::KeyringSeedStore().read_seed();
  ASSERT_TRUE(seed) << seed.error().text();
  EXPECT_FALSE(*seed) << "the machine key's seed left the credential store";
  EXPECT_TRUE(supervisor_warnings().empty());
}

TEST_F(SupervisorTest, AClearTheCredentialStoreRefusesKeepsTheContainerRecords) {
  auto bus = testing::DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  auto secrets = testing::SecretService::start(**bus);
  ASSERT_TRUE(secrets) << secrets.error();
  make_supervisor(std::make_shared<compute_core::KeyringSeedStore>());
  store_enrolled_machine();
  make_identity_records();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running(); }));
  // The secret service goes away while the machine runs.
  secrets->reset();

  auto signed_out = run(rt_, supervisor_->sign_out());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, ErrorCode::stateUnreadable);
  EXPECT_THAT(signed_out.error().detail, ::testing::StartsWith("compute state backend error: keyring "));
  // The published failure carries the very error that sign_out returned, and unlike a missing
  // machine key it asks for no recovery.
  EXPECT_EQ(status(), ComputeStatus::failed(signed_out.error(), false));
  EXPECT_FALSE(daemon_in_slot());
  EXPECT_TRUE(std::filesystem::exists(runtime_pins() / "desk-1"));
  EXPECT_TRUE(std::filesystem::exists(provenance_marker()));
  EXPECT_TRUE(std::filesystem::exists(provenance_key()));
}

struct RecordCase {
  const char* name;
  std::function<void(SupervisorTest&)> arrange;
  // The paths the warnings name, in order.
  std::vector<std::string> warned_paths;
};

// Sign-out from `failed` (the seed is gone, so no daemon runs): nothing to stop, the state goes and
// then whatever of the container records is there.
TEST_F(SupervisorTest, SignOutWithoutADaemonRemovesWhatRecordsThereAre) {
  const std::vector<RecordCase> cases = {
      {"no records", [](SupervisorTest&) {}, {}},
      {"every record", [](SupervisorTest& t) { t.make_identity_records(); }, {}},
      {"a provenance key that cannot be removed",
       [](SupervisorTest& t) {
         t.make_identity_records();
         // A non-empty directory where the key file belongs: its removal fails even for root.
         std::filesystem::remove(t.provenance_key());
         std::filesystem::create_directories(t.provenance_key() / "held");
       },
       {provenance_key().string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    make_supervisor();
    store_enrolled_machine();
    seeds_->seed.reset();
    c.arrange(*this);
    run(rt_, supervisor_->start());
    ASSERT_TRUE(status().is<ComputeStatus::Failed>());
    // Warnings of earlier cases are still in the capture; those from this position on belong to
    // this case's sign-out.
    const auto warnings_before = supervisor_warnings().size();

    // Succeeds in the last case too: a record that cannot be removed costs a warning, not the
    // sign-out.
    EXPECT_TRUE(run(rt_, supervisor_->sign_out()));
    EXPECT_EQ(status(), ComputeStatus::not_enrolled());
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    EXPECT_FALSE(std::filesystem::exists(runtime_pins()));
    // The key has no such check because it stays in place in the last case; the warned paths
    // account for it.
    EXPECT_FALSE(std::filesystem::exists(provenance_marker()));
    const auto warnings = supervisor_warnings();
    std::vector<std::string> warned;
    for (auto i = warnings_before; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i].text,
                  ::testing::StartsWith("cannot remove the provenance key; delete it by hand error="));
      // " path=" is six characters long, so the path starts six after the match and runs to the
      // end of the line. For "error=E path=/d/k" this yields "/d/k". If the marker were absent,
      // npos + 6 would wrap to 5 and the comparison below would fail on the odd text.
      warned.push_back(warnings[i].text.substr(warnings[i].text.find(" path=") + 6));
    }
    EXPECT_EQ(warned, c.warned_paths);
  }
}

// The second of two sign-outs waits for the first, then clears an already empty state.
TEST_F(SupervisorTest, TwoSignOutsInARowBothSucceed) {
  make_observed_supervisor(seeds_);
  store_enrolled_machine();
  run(rt_, supervisor_->start());
  ASSERT_TRUE(eventually([&] { return running(); }));

  // Both are spawned before either is awaited, so that the second can arrive while the first is
  // still at work.
  auto first = boost::asio::co_spawn(rt_.executor(), supervisor_->sign_out(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(rt_.executor(), supervisor_->sign_out(), boost::asio::use_future);
  ASSERT_EQ(first.wait_for(kBoundedWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kBoundedWait), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(observed_->clears, 2);
  EXPECT_EQ(status(), ComputeStatus::not_enrolled());
  // Two clears but one stop: the second sign-out finds no daemon left.
  EXPECT_EQ(host_access_->count("on_daemon_stopped"), 1u);
  EXPECT_FALSE(seeds_->seed);
}

// The token is a copy living in the coroutine frame, but the counter is a reference, which is why
// the test waits for both runs to end before its counter goes out of scope.
boost::asio::awaitable<void> count_when_cancelled(runtime::CancellationToken token, std::atomic<int>& ended) {
  co_await token.cancelled();
  ++ended;
}

// A handle that is dropped, or that another is assigned over, cancels its run, which then ends on its
// own; a moved-from handle cancels nothing.
TEST_F(SupervisorTest, ADroppedDaemonHandleCancelsItsRun) {
  std::atomic<int> ended{0};
  // The handle and the coroutine get copies of the token that share one cancelled state, so the
  // test can see on `first` and `second` what a handle did.
  auto start = [&](const runtime::CancellationToken& token) {
    return DaemonHandle(token, runtime::spawn(rt_.executor(), count_when_cancelled(token, ended)));
  };
  runtime::CancellationToken first;
  runtime::CancellationToken second;
  // Optional, so the moved-from handle can be destroyed at a chosen point while the run it once
  // held goes on.
  std::optional<DaemonHandle> original = start(first);
  {
    DaemonHandle moved = std::move(*original);
    original.reset();
    EXPECT_FALSE(first.is_cancelled());
    // Assigning cancels the run held so far. The temporary on the right is moved from, so its
    // destruction leaves `second` alone until the scope ends and `moved` itself goes.
    moved = start(second);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
  }
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
}

// A store whose every operation throws, as a job that does not complete.
class ThrowingStore final : public compute_core::ComputeStateStore {
 public:
  using ComputeStateStore::ComputeStateStore;
  // Throws instead of returning a StoreError, because a returned error is an ordinary failure that
  // ends up in the status, while an exception has to end the process.
  std::expected<std::optional<PersistedComputeState>, StoreError> load_persisted_state() override {
    throw std::runtime_error("store job broke");
  }
  std::expected<void, StoreError> clear_persisted_state() override {
    throw std::runtime_error("store job broke");
  }
};

void run_over_throwing_store(
    const std::function<boost::asio::awaitable<void>(ComputeSupervisor&)>& operation) {
  // The log goes to standard output; the death test reads standard error.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  testing::ScratchDir dir{"supervisor-death"};
  // Built here and not in the test body, so the worker threads belong to the child process that is
  // meant to die.
  runtime::Runtime rt{1, 1};
  auto store = std::make_shared<ThrowingStore>(dir.path() / "compute-state.json",
                                               std::make_shared<CountingSeedStore>());
  ComputeSupervisor supervisor(SupervisorOptions{rt.executor(), &rt.blocking(), store,
                                                 std::make_shared<runtime::SystemClock>(), nullptr,
                                                 "http://127.0.0.1:9"});
  run(rt, operation(supervisor));
}

// A store job that throws leaves the state in doubt: the process ends with the job's text.
TEST(SupervisorDeathTest, AStoreJobThatThrowsEndsTheProcess) {
  // The child runs the test binary afresh up to the death statement instead of carrying on from a
  // fork, in which only the forking thread would exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sign-out entry is a coroutine of its own that drops the result, so that it fits the same
  // signature as start.
  const struct {
    const char* name;
    std::function<boost::asio::awaitable<void>(ComputeSupervisor&)> operation;
    const char* text;
  } cases[] = {
      {"start", [](ComputeSupervisor& s) { return s.start(); }, "state load panicked.*store job broke"},
      {"sign-out", [](ComputeSupervisor& s) -> boost::asio::awaitable<void> { co_await s.sign_out(); },
       "state clear panicked.*store job broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes only if the process dies with a failing exit and its standard error matches; an
    // operation that merely returns fails the case.
    EXPECT_DEATH(run_over_throwing_store(c.operation), c.text);
  }
}

}  // namespace
}  // namespace velkor::desktop_core::test
