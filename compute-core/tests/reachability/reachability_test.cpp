// Reachability and its watchdog, driven by a manual clock on an io_context that the test itself runs
// (so each step settles before the next without waiting); and the engine-presence flag.
#include "reachability/reachability_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "runtime/clock.h"
#include "runtime/spawn.h"

namespace velkor::compute_core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReachableLine = "the platform is reachable from this machine";
constexpr std::string_view kUnreachableLine = "no contact with the platform for a whole presence lease";

// The whole text must be equal, so a line that merely contains the message or adds fields to it is
// not counted.
int count_lines(const common::LogCapture& logs, std::string_view text) {
  int count = 0;
  for (const auto& line : logs.lines()) count += line.text == text ? 1 : 0;
  return count;
}

// The watchdog makes progress only inside settle(), on the test's own thread. Time stands still
// between calls to advance(), so a test decides exactly what has happened before each check.
class ReachabilityWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run begins before the watchdog is spawned, so the watchdog finds the start time in place
    // and measures the first lease from it.
    begin_reachability(pair_, clock_->now());
    watchdog_ = runtime::spawn(io_.get_executor(), reachability_watchdog(pair_, clock_));
    settle();
  }

  void TearDown() override {
    // Aborting only asks the task to end; the handlers run by settle() let it unwind while the
    // context and the clock still exist.
    watchdog_->abort();
    settle();
  }

  // Runs every handler that is ready, on this thread.
  void settle() {
    // A context that has run out of work counts as stopped, and poll() would then return without
    // running anything. restart() clears that state before each round.
    io_.restart();
    io_.poll();
  }

  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    settle();
  }

  void contact() {
    set_reachable(pair_, clock_->now());
    settle();
  }

  Reachability reachability() const { return reachability_->borrow(); }

  boost::asio::io_context io_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  // The value starts as kReachable, so the kUnknown seen by the first test must come from
  // begin_reachability().
  std::shared_ptr<runtime::WatchSender<Reachability>> reachability_ =
      std::make_shared<runtime::WatchSender<Reachability>>(
          runtime::make_watch(Reachability::kReachable).first);
  ReachabilityPair pair_ = make_reachability_pair(reachability_);
  std::optional<runtime::JoinHandle<void>> watchdog_;
  common::LogCapture logs_;
};

TEST_F(ReachabilityWatchdog, RunStartsUnknownAndTurnsUnreachableAfterALeaseWithoutContact) {
  EXPECT_EQ(reachability(), Reachability::kUnknown);
  // The limit is inclusive: at 44.999 s without contact the state is still unknown, and at 45 s
  // exactly it is unreachable.
  advance(45s - 1ms);
  EXPECT_EQ(reachability(), Reachability::kUnknown);
  advance(1ms);
  EXPECT_EQ(reachability(), Reachability::kUnreachable);
  EXPECT_EQ(count_lines(logs_, kUnreachableLine), 1);
}

TEST_F(ReachabilityWatchdog, ContactsWakeReachabilityWatchersOnlyOnATransition) {
  auto watcher = reachability_->subscribe();
  // Two values are watched separately: the state, which changes only on a transition, and the time
  // of the last contact, which changes each time.
  auto contacts = pair_.last_contact->subscribe();
  contact();
  advance(10s);
  contact();
  EXPECT_EQ(reachability(), Reachability::kReachable);
  EXPECT_EQ(count_lines(logs_, kReachableLine), 1);
  // The first contact moved the state from unknown to reachable, and this call also marks that
  // change as seen. The next one therefore reports only what came after it.
  EXPECT_EQ(watcher.try_changed(), std::optional<bool>(true));
  EXPECT_EQ(watcher.try_changed(), std::nullopt) << "the second contact changed nothing";
  EXPECT_EQ(contacts.borrow_and_update(), clock_->now()) << "the last contact moves with every contact";
}

TEST_F(ReachabilityWatchdog, EachContactStartsANewLeaseAndSilenceWarnsOnce) {
  contact();
  // Contacts fall at 0 s and 44 s. The first lease would have ended at 45 s, the second ends at 89
  // s: the state is still reachable at 88 s and unreachable one second later.
  advance(44s);
  contact();
  advance(44s);
  EXPECT_EQ(reachability(), Reachability::kReachable) << "the lease restarted at the second contact";
  advance(1s);
  EXPECT_EQ(reachability(), Reachability::kUnreachable);
  // Ten minutes hold more than thirteen leases of 45 s, so a warning repeated per lease would show
  // in the count.
  advance(10min);
  EXPECT_EQ(count_lines(logs_, kUnreachableLine), 1) << "no further warnings while it stays unreachable";

  contact();
  EXPECT_EQ(reachability(), Reachability::kReachable);
  // Leaving unknown wrote the first of these lines, and the return from unreachable the second.
  EXPECT_EQ(count_lines(logs_, kReachableLine), 2);
  advance(45s);
  EXPECT_EQ(reachability(), Reachability::kUnreachable);
  EXPECT_EQ(count_lines(logs_, kUnreachableLine), 2);
}

TEST_F(ReachabilityWatchdog, EndOfTheRunTurnsUnknownAndStopsTheLease) {
  advance(45s);
  ASSERT_EQ(reachability(), Reachability::kUnreachable);
  // The reset also clears the last contact, so the watchdog has no time left from which to measure
  // a lease.
  reset_reachability(pair_);
  settle();
  EXPECT_EQ(reachability(), Reachability::kUnknown);
  EXPECT_EQ(pair_.last_contact->borrow(), std::nullopt);
  advance(10min);
  EXPECT_EQ(reachability(), Reachability::kUnknown);
  // The one warning is from the lease that ran out before the reset.
  EXPECT_EQ(count_lines(logs_, kUnreachableLine), 1);
}

TEST(EnginePresence, LogsEachChangeOnce) {
  const std::vector<InventoryCapability> engine{{"desktop_capture", "1"}, {"container_runtime", "24.0.7"}};
  const std::vector<InventoryCapability> none;
  // The capability name must match exactly: neither a longer name with the same beginning nor
  // another letter case counts as an engine.
  const std::vector<InventoryCapability> lookalikes{{"container_runtime_v2", "1"},
                                                    {"Container_runtime", "1"}};
  constexpr std::string_view kPresent = "a container engine answers; this Compute runs containers";
  constexpr std::string_view kAbsent =
      "no container engine answers; this Compute runs no containers until one does";

  const struct {
    const std::vector<InventoryCapability>* capabilities;
    EnginePresenceChange change;
    std::string_view line;  // empty: nothing logged
  } steps[] = {
      {&engine, EnginePresenceChange::kBecamePresent, kPresent},
      {&engine, EnginePresenceChange::kUnchanged, ""},
      {&none, EnginePresenceChange::kBecameAbsent, kAbsent},
      {&none, EnginePresenceChange::kUnchanged, ""},
      {&lookalikes, EnginePresenceChange::kUnchanged, ""},
      {&engine, EnginePresenceChange::kBecamePresent, kPresent},
  };
  // One flag runs through all steps, so the order of the rows matters: each expected change is
  // relative to the state the row before it left.
  EnginePresence flag = EnginePresence::kUndetermined;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    common::LogCapture logs;
    EXPECT_EQ(report_engine_presence(flag, *steps[i].capabilities), steps[i].change);
    const auto lines = logs.lines();
    if (steps[i].line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, steps[i].line);
      EXPECT_EQ(lines[0].target, "velkor_compute_core::daemon");
    }
  }

  // A fresh flag is needed here. The same empty list reported kUnchanged above because absence was
  // already known, while from kUndetermined it is news.
  EnginePresence first = EnginePresence::kUndetermined;
  common::LogCapture logs;
  EXPECT_EQ(report_engine_presence(first, none), EnginePresenceChange::kBecameAbsent)
      << "the first check of a run always says which holds";
  EXPECT_TRUE(logs.contains(kAbsent));
}

}  // namespace
}  // namespace velkor::compute_core
