// The heartbeats as a subscriber on a real nats-server receives them, read back both with the generated
// code and with protoc's schema-less decoder; the heartbeat's schedule runs on a manual clock.
#include "control/heartbeat.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "common/uuid.h"
#include "control_fixture.h"
#include "velkor/control/v1/heartbeat.pb.h"

namespace velkor::compute_core::control_test {
namespace {

namespace wire = velkor::control::v1;

// Unix time in milliseconds at which the manual clock starts. The trailing 123 matters: a time
// rounded to whole seconds would end in 000 and fail the comparisons.
constexpr std::int64_t kWallClock = 1'700'000'000'123;

// The peer subscribes before the connection under test exists, so it cannot miss a message that
// connection publishes. The heartbeat is started by the tests that need it, and only the manual
// clock makes it fall due.
class HeartbeatTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    peer_ = TestPeer::connect(*nats_);
    ASSERT_TRUE(peer_);
    // The trailing wildcard brings presence and health through the peer's single subscription, so
    // tests tell them apart by subject.
    peer_->subscribe("org.org-1.compute.cmp-1.>");
    // The policy keeps the client retrying after the server stops, which the disconnect test
    // relies on.
    connection_ = connect(quick_reconnects());
    ASSERT_TRUE(connection_);
  }

  // When no message comes, this records a failure and returns an empty message, so the caller can
  // go on without a null check. The 7 that ends the subject is the bundle's connection epoch. A
  // health report arriving first fails the subject check.
  wire::PresenceMessage next_presence() {
    auto received = peer_->next();
    wire::PresenceMessage message;
    EXPECT_TRUE(received);
    if (!received) return message;
    EXPECT_EQ(received->subject, "org.org-1.compute.cmp-1.presence.7");
    EXPECT_TRUE(message.ParseFromString(received->payload));
    return message;
  }

  // Runs the heartbeat until the test ends.
  void start_heartbeat(HealthInputSource inputs = [] { return HealthInputs{}; }) {
    // The handle is kept because the task uses members of this fixture, so TearDown must be able
    // to stop it.
    heartbeat_.emplace(
        runtime::spawn(rt_.executor(), run_heartbeat(
                                           *connection_, std::move(inputs), [this] { ++beats_; }, clock_)));
  }

  // Moves the manual clock once the heartbeat (or another task) waits on it.
  void advance(runtime::Clock::duration by) {
    // Moving the clock before the task sleeps could make it count its interval from the later
    // time, and the expected beat would then not fall due.
    ASSERT_TRUE(eventually([&] { return clock_->sleeper_count() > 0; }));
    clock_->advance(by);
  }

  // The connection, the clock and the beat counter belong to this class and are destroyed before
  // the base's runtime. The task must therefore have ended, not just been told to, before
  // destruction starts.
  void TearDown() override {
    if (heartbeat_) {
      heartbeat_->abort();
      // The handle is passed as a parameter because a coroutine keeps its parameters in its frame,
      // while captures stay in the lambda object and die with it.
      EXPECT_TRUE(run_bounded(rt_, [](runtime::JoinHandle<void>& h) -> boost::asio::awaitable<void> {
        (void)co_await h.join();
      }(*heartbeat_)));
    }
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(kWallClock);
  std::unique_ptr<TestPeer> peer_;
  std::optional<ControlConnection> connection_;
  std::optional<runtime::JoinHandle<void>> heartbeat_;
  // Atomic because the heartbeat adds to it on a runtime thread while the test reads it on its
  // own.
  std::atomic<int> beats_{0};
};

TEST_F(HeartbeatTest, PresenceCarriesTheConnectionsIdentityAndCountsFromOne) {
  auto published = run_bounded(rt_, publish_presence(*connection_, PresenceState::kOnline, *clock_));
  // Two things can go wrong here: the outer optional is empty when the task did not end in time,
  // and the inner result holds the error of a publish that ended but failed.
  ASSERT_TRUE(published && *published) << published->error().text();
  auto received = peer_->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->subject, "org.org-1.compute.cmp-1.presence.7");

  wire::PresenceMessage message;
  ASSERT_TRUE(message.ParseFromString(received->payload));
  const std::string& id = message.message_id();
  EXPECT_TRUE(common::is_canonical_uuid(id)) << id;
  // Eight hex digits, a dash, four more and another dash fill positions 0 to 13, so position 14 is
  // the version digit.
  EXPECT_EQ(id[14], '7') << "a version-7 UUID";
  // Its first 48 bits are the wall clock's milliseconds.
  EXPECT_EQ(std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16), kWallClock);
  // Comparing the whole raw text pins the field numbers as well as the values, and a missing or
  // extra field fails too. Field 7 is the epoch and field 9 the clock's time.
  EXPECT_EQ(decode_raw(received->payload),
            "1: 1\n"
            "2: \"" +
                id +
                "\"\n"
                "3: \"org-1\"\n"
                "4: \"cmp-1\"\n"
                "5: \"ses-1\"\n"
                "6: \"" +
                key_.public_key() +
                "\"\n"
                "7: 7\n"
                "8: 1\n"
                "9: " +
                std::to_string(kWallClock) +
                "\n"
                "10: 1\n");

  // A clock before 1970 sends 0, and the sequence goes on.
  clock_->set_unix_ms(-5);
  ASSERT_TRUE(run_bounded(rt_, publish_presence(*connection_, PresenceState::kOnline, *clock_)));
  const auto second = next_presence();
  EXPECT_EQ(second.sequence(), 2u);
  EXPECT_EQ(second.sent_at_unix_ms(), 0);
  EXPECT_NE(second.message_id(), id);
}

TEST_F(HeartbeatTest, PresenceEvery15sAndHealthEvery60sEachCountingOnItsOwn) {
  // The epoch's own first presence comes from the daemon.
  ASSERT_TRUE(run_bounded(rt_, publish_presence(*connection_, PresenceState::kOnline, *clock_)));
  // Takes the first presence off the subscription, so the heartbeat's own messages start at
  // sequence 2.
  EXPECT_EQ(next_presence().sequence(), 1u);
  start_heartbeat();

  advance(14s);
  // This wait is in real time, because the manual clock does not drive the peer.
  EXPECT_FALSE(peer_->next(300ms)) << "nothing before the first 15 s";
  std::vector<std::uint64_t> presences;
  std::vector<std::string> health;
  for (int quarter = 1; quarter <= 4; ++quarter) {
    // The clock already stands at 14 s, so the first step adds just 1 s. The rounds then end at
    // 15, 30, 45 and 60 s.
    advance(quarter == 1 ? 1s : 15s);
    const int expected = quarter == 4 ? 2 : 1;  // at 60 s both fall due
    for (int i = 0; i < expected; ++i) {
      auto received = peer_->next();
      ASSERT_TRUE(received) << "at " << quarter * 15 << " s";
      // At 60 s two messages arrive and the test does not fix their order, so each is sorted by
      // its subject.
      if (received->subject.find(".presence.") != std::string::npos) {
        wire::PresenceMessage message;
        ASSERT_TRUE(message.ParseFromString(received->payload));
        EXPECT_EQ(message.state(), wire::PRESENCE_STATE_ONLINE);
        presences.push_back(message.sequence());
      } else {
        EXPECT_EQ(received->subject, "org.org-1.compute.cmp-1.health.7");
        health.push_back(received->payload);
      }
    }
  }
  EXPECT_EQ(presences, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  ASSERT_EQ(health.size(), 1u);
  wire::HealthReport report;
  ASSERT_TRUE(report.ParseFromString(health[0]));
  // The time sent is 60 s after the start because advancing the manual clock moves its wall time
  // too. Each check shows only kind, status and code.
  const std::string tail =
      "8: 1\n"
      "9: " +
      std::to_string(kWallClock + 60'000) +
      "\n"
      "10 {\n  1: 1\n  2: 1\n  3: \"ok\"\n}\n"
      "10 {\n  1: 2\n  2: 1\n  3: \"ok\"\n}\n";
  const std::string raw = decode_raw(health[0]);
  EXPECT_TRUE(raw.starts_with("1: 1\n2: \"" + report.message_id() + "\"\n3: \"org-1\"\n")) << raw;
  EXPECT_TRUE(raw.ends_with(tail)) << raw;
  // Four presences and one health report. The presence published directly at the start does not go
  // through the heartbeat's callback and is not counted.
  EXPECT_EQ(beats_, 5) << "every heartbeat publish is a contact";
}

TEST_F(HeartbeatTest, HealthReportCarriesTheDiskCheckAndRefusesOneWithoutTheDaemonCheck) {
  HealthInputs inputs;
  inputs.runtime_fill = {RuntimeFillView::Kind::kPending, "2.4.0", ""};
  // The empty last member stands for a disk without a measurement, which yields the "not measured
  // yet" detail below.
  inputs.disk_guard = DiskGuardView{DiskGuardPolicy::default_floor(), {}, std::monostate{}};
  const auto report = build_health_report(*connection_, inputs, *clock_);
  EXPECT_EQ(report.sequence, 1u);
  auto published = run_bounded(rt_, publish_health_report(*connection_, report));
  ASSERT_TRUE(published && *published);
  auto received = peer_->next();
  ASSERT_TRUE(received);
  wire::HealthReport message;
  ASSERT_TRUE(message.ParseFromString(received->payload));
  ASSERT_EQ(message.checks_size(), 3);
  EXPECT_EQ(message.checks(0).kind(), wire::HEALTH_CHECK_KIND_DAEMON);
  EXPECT_EQ(message.checks(0).status(), wire::HEALTH_STATUS_PROBLEM);
  EXPECT_EQ(message.checks(0).code(), "runtime_fill_pending");
  EXPECT_EQ(message.checks(2).kind(), wire::HEALTH_CHECK_KIND_DISK);
  EXPECT_EQ(message.checks(2).detail(), "disk not measured yet");

  // The daemon check is at index 0, so erasing the first element leaves a report with only the
  // other two checks.
  HealthReport without_daemon = build_health_report(*connection_, inputs, *clock_);
  without_daemon.checks.erase(without_daemon.checks.begin());
  auto refused = run_bounded(rt_, publish_health_report(*connection_, without_daemon));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "health report must include a daemon check");
  EXPECT_FALSE(peer_->next(300ms)) << "nothing was published";
}

TEST_F(HeartbeatTest, FailedPublishesAreLoggedAndAreNoContact) {
  common::LogCapture logs;
  connection_->close();
  start_heartbeat();
  advance(15s);
  // The count of contacts means something only after a publish has been tried, so the test waits
  // for its log line first.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : logs.lines()) {
      if (line.text.starts_with("publish failed kind=presence error=")) return true;
    }
    return false;
  }));
  EXPECT_EQ(beats_, 0);
}

TEST_F(HeartbeatTest, DisconnectPresenceIsSentOrGivenUpWithinTwoSeconds) {
  common::LogCapture logs;
  ASSERT_TRUE(run_bounded(rt_, publish_disconnect_presence(*connection_, *clock_)));
  const auto sent = next_presence();
  EXPECT_EQ(sent.state(), wire::PRESENCE_STATE_DISCONNECTING);
  EXPECT_EQ(sent.sequence(), 1u);
  EXPECT_TRUE(logs.lines().empty());

  // The broker is gone and the client is still trying to reconnect: the flush would wait 10 s.
  nats_->stop();
  // Spawned rather than run to its end, because the test has to move the clock while the publish
  // is still pending.
  auto handle = runtime::spawn(rt_.executor(), publish_disconnect_presence(*connection_, *clock_));
  // One millisecond short of the limit the task must still be waiting; the next millisecond
  // reaches the limit and ends it.
  advance(kDisconnectPresenceLimit - 1ms);
  EXPECT_FALSE(handle.is_finished());
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("disconnect presence publish timed out; the lease will expire instead",
                            "velkor_compute_core::daemon"));

  // A closed client fails at once.
  connection_->close();
  // The task returns no result, so a failed publish shows only as a warning. The clock is not
  // moved here, so the time limit cannot be what ends it.
  ASSERT_TRUE(run_bounded(rt_, publish_disconnect_presence(*connection_, *clock_)));
  EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const common::CapturedLogLine& line) {
    return line.level == common::LogLevel::kWarn &&
           line.text.starts_with("disconnect presence publish failed error=");
  }));
}

}  // namespace
}  // namespace velkor::compute_core::control_test
