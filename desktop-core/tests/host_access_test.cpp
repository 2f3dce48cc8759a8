// Host access against nats-server (JWT mode) and the platform simulator, with a capture of channels:
// serving one and two Instances, failed starts, the stops, the reconcile (policy, display, a reaped
// controller), the local-policy watcher and the executor's answers; then the rules of its settings.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute_core/contract/contract.h"
#include "host_access/host_access.h"
#include "host_access/host_access_executor.h"
#include "host_access_support.h"
#include "testing/scoped_env.h"

namespace velkor::desktop_core::host_access_test {
namespace {

using std::chrono_literals::operator""s;

// Entries for seeding the live-session list by hand, one with a name and one without. No real
// sessions stand behind them, so a test can tell whether the host cleared the list or left it
// alone.
std::vector<LiveSession> two_live_sessions() {
  return std::vector<LiveSession>{LiveSession{"s-1", std::string("Grace"), 1},
                                  LiveSession{"s-2", std::nullopt, 2}};
}

// The shared parts live exactly as long as some Instance is served: the first start builds them,
// later starts reuse them and the last stop takes them down. The counters prove the reuse, which
// shape alone could not tell from a rebuild.
TEST_F(HostAccessWorld, ServesInstancesOverOneCaptureAndLink) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // The fields are capture, link, reporter and supervisor, then the served ids.
  EXPECT_EQ(shape(*host), (Shape{true, true, true, true, {"inst-a"}}));
  // Asks from outside over NATS, since a stored supervisor does not yet prove that create requests
  // are answered.
  EXPECT_TRUE(create_served("inst-a"));
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget, "serving host access sessions instance=inst-a"));
  EXPECT_TRUE(
      log_has(logs_, kHostAccessLogTarget, "host access sessions bind UDP in this range range=23900-23999"));

  // Served already: nothing changes.
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // A second Instance reuses capture, link, reporter and supervisor.
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-b")));
  // Three successful start calls so far, yet one capture start and one credentials request.
  EXPECT_EQ(capture_.starts(), 1);
  EXPECT_EQ(credential_requests(), 1u);
  EXPECT_EQ(shape(*host), (Shape{true, true, true, true, {"inst-a", "inst-b"}}));
  EXPECT_TRUE(create_served("inst-b"));
  auto listed = run_on(rt_, host->served_instances());
  EXPECT_EQ(listed, (std::vector<std::string>{"inst-a", "inst-b"}));

  // One of two stops alone; the shared parts and the live-session list stay.
  live_sessions_->sessions.send(two_live_sessions());
  // The list still holds both seeded entries afterwards: stopping one of several Instances must
  // not wipe sessions that may belong to the others.
  run_on(rt_, host->stop_serving_instance("inst-a"));
  EXPECT_EQ(shape(*host), (Shape{true, true, true, true, {"inst-b"}}));
  EXPECT_EQ(capture_.stops(), 0);
  EXPECT_EQ(live_sessions_->sessions.borrow().size(), 2u);
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget, "stopped serving host access sessions instance=inst-a"));

  // An id that is not served: nothing, not even a line.
  const auto lines_before = logs_.lines().size();
  // Comparing the number of lines catches a line of any wording, which a search for a known text
  // would miss.
  run_on(rt_, host->stop_serving_instance("inst-x"));
  EXPECT_EQ(logs_.lines().size(), lines_before);

  // The last one takes everything with it and empties the live-session list.
  run_on(rt_, host->stop_serving_instance("inst-b"));
  EXPECT_EQ(shape(*host), Shape{});
  // The capture is stopped once, with the last Instance, and not once for each.
  EXPECT_EQ(capture_.stops(), 1);
  EXPECT_TRUE(live_sessions_->sessions.borrow().empty());

  // A later start begins from scratch.
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  EXPECT_EQ(capture_.starts(), 2);
  // The link went with the last Instance, so its credentials are not reused and a new request is
  // made.
  EXPECT_EQ(credential_requests(), 2u);
}

// stop_serving ends all Instances in one go. It writes its reason once for the whole stop, then
// one line for each Instance.
TEST_F(HostAccessWorld, StopServingWithTwoInstances) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-b")));
  live_sessions_->sessions.send(two_live_sessions());
  // Subscribed after the list was seeded, so has_changed below can only be true through what the
  // stop itself sends.
  auto watcher = live_sessions_->sessions.subscribe();

  run_on(rt_, host->stop_serving("the organization is suspended"));
  EXPECT_EQ(log_count(logs_, kHostAccessLogTarget, "stopping host access serving"), 1u);
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget,
                      "stopping host access serving reason=\"the organization is suspended\""));
  // Two Instances give two of these lines, but one reason line and one capture stop.
  EXPECT_EQ(log_count(logs_, kHostAccessLogTarget, "stopped serving host access sessions"), 2u);
  EXPECT_EQ(capture_.stops(), 1);
  EXPECT_EQ(shape(*host), Shape{});
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_TRUE(live_sessions_->sessions.borrow().empty());

  // Nothing served and no capture: returns at once, logs nothing, leaves the list alone.
  live_sessions_->sessions.send(two_live_sessions());
  const auto lines_before = logs_.lines().size();
  // The seeded list keeps its 2 entries, so the early return has to come before the step that
  // empties it.
  run_on(rt_, host->stop_serving("again"));
  EXPECT_EQ(logs_.lines().size(), lines_before);
  EXPECT_EQ(live_sessions_->sessions.borrow().size(), 2u);
}

// Each case fails at a different step of the first start, and whatever earlier steps had built
// must be undone.
TEST_F(HostAccessWorld, FailedFirstStartLeavesNothing) {
  // capture_stops tells how far the start got: 0 when capture itself failed and there is nothing
  // to stop, 1 when a later step failed and the running capture had to be given back.
  struct Case {
    const char* name;
    std::optional<std::string> capture_error;
    std::size_t refusals;
    std::optional<std::string> jwks;
    std::string error_prefix;
    int capture_stops;
  };
  // The origin is right and only the path is wrong, so the URL is refused for its form.
  const std::string bad_jwks = sim_->origin() + "/api/signaling/keys";
  const std::vector<Case> cases = {
      {"no display", "no servable display: no monitors found", 0, std::nullopt,
       "no servable display: no monitors found", 0},
      {"credentials refused", std::nullopt, 1, std::nullopt, "cannot obtain signaling credentials: ", 1},
      {"key set URL without the route", std::nullopt, 0, bad_jwks,
       "cannot build the session grant authenticator: platform JWKS URL must end in "
       "/api/signaling/platform-jwks, got " +
           bad_jwks,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // capture_ is shared by the cases and its counters never reset, so each case compares against
    // its own starting value.
    const int stops_before = capture_.stops();
    // Also clears the error of the case before: the last two cases pass nullopt and need a capture
    // that starts.
    capture_.fail_starts(c.capture_error);
    if (c.refusals > 0) refuse_credentials(c.refusals);
    auto host = make_host(c.jwks);
    // Filled first, so that the check for an empty list below shows that a failed start clears it.
    live_sessions_->sessions.send(two_live_sessions());
    auto started = run_on(rt_, host->start_instance("inst-a"));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error_prefix)) << started.error();
    EXPECT_EQ(shape(*host), Shape{});
    EXPECT_EQ(capture_.stops() - stops_before, c.capture_stops);
    EXPECT_TRUE(live_sessions_->sessions.borrow().empty());
  }
}

// A failed start may undo everything only when nothing else is served. Here inst-a is, so the
// failure of inst-b must leave the shared parts alone.
TEST_F(HostAccessWorld, FailedSecondStartKeepsTheSharedParts) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // The stored link has ended and the platform refuses new credentials.
  run_on(rt_, [](HostAccess& h) -> boost::asio::awaitable<void> {
    // Cancelling the end token marks the stored link as ended, so the next start cannot reuse it
    // and has to ask for credentials.
    auto state = co_await h.state().lock();
    state->link->end_token.cancel();
  }(*host));
  // More refusals than the one start needs, so that repeated requests during the test do not get
  // credentials after all.
  refuse_credentials(10);
  auto started = run_on(rt_, host->start_instance("inst-b"));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("cannot obtain signaling credentials: ")) << started.error();
  // The link still counts as present although it has ended: the failed start neither replaces nor
  // removes it.
  EXPECT_EQ(shape(*host), (Shape{true, true, true, true, {"inst-a"}}));
  EXPECT_EQ(capture_.stops(), 0);
}

// Puts sessions into a served Instance's hub as if its controller had left them behind.
boost::asio::awaitable<void> leave_orphans(HostAccess& host, std::string instance_id,
                                           std::vector<std::string> ids) {
  auto state = co_await host.state().lock();
  // at() throws for an id that is not served, so the Instance must still be in the map, even if
  // its controller has already ended.
  auto hub = state->served.at(instance_id).controller->hub();
  for (const auto& id : ids) {
    server::SessionEntry entry;
    entry.session_id = id;
    // A child of the hub's shutdown token. In the "returned" case that token is cancelled already,
    // and the entry is registered all the same.
    entry.cancel = hub->shutdown.child_token();
    co_await hub->register_session(std::move(entry));
    // The started event is what makes the session show up in the live-session list; the caller
    // waits for that.
    hub->emit_lifecycle_event(id, server::SessionLifecycleKind::kStarted, std::nullopt,
                              std::string("viewer"));
  }
}

// A controller can end while its Instance still counts as served. The reconcile must notice this,
// report the sessions it left as ended and clear the Instance away, so that a later start can
// serve it again.
TEST_F(HostAccessWorld, ReconcileReapsADeadController) {
  struct Case {
    const char* name;
    bool abort_task;  // else the hub token ends the controller
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"returned", false, "outcome=\"the controller ended on its own\""},
      {"aborted", true, "outcome=\"the controller task panicked: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = make_host();
    ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
    // The baseline before anything dies: a living controller is running, and an id that was never
    // served is simply not running.
    EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-a")), HostAccessOutcome::kRunning);
    EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-z")), HostAccessOutcome::kNotRunning);

    // Two ways to die. Aborting the task gives the outcome \"panicked\", while cancelling the
    // hub's shutdown token lets the controller return by itself.
    run_on(rt_, [](HostAccess& h, bool abort_task) -> boost::asio::awaitable<void> {
      auto state = co_await h.state().lock();
      auto& served = state->served.at("inst-a");
      if (abort_task) {
        served.task.abort();
      } else {
        served.controller->hub()->shutdown.cancel();
      }
    }(*host, c.abort_task));
    // Both ways only ask the task to end. Without this wait the reconcile could still find it
    // alive and answer kRunning.
    ASSERT_TRUE(testing::eventually([&] {
      return run_on(rt_, [](HostAccess& h) -> boost::asio::awaitable<bool> {
        auto state = co_await h.state().lock();
        co_return state->served.at("inst-a").task.is_finished();
      }(*host));
    }));
    // Added only after the task has finished, so the controller cannot end these sessions itself
    // and the reaping has to.
    run_on(rt_, leave_orphans(*host, "inst-a", {"orphan-1", "orphan-2"}));
    // The list follows the hub's events with a delay. Going on too early would let the check for
    // an empty list pass before the orphans had ever appeared in it.
    ASSERT_TRUE(testing::eventually([&] { return live_sessions_->sessions.borrow().size() == 2; }));

    // Reaping inst-a removes the last served Instance, so the shared parts go as well and the
    // shape below is empty.
    EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-a")), HostAccessOutcome::kNotRunning);
    EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget,
                        "reaping a dead session controller instance=inst-a " + c.outcome));
    EXPECT_EQ(shape(*host), Shape{});
    EXPECT_TRUE(live_sessions_->sessions.borrow().empty());
    // Both ends reached the platform (a report the stop abandoned in flight is sent again).
    std::lock_guard lock(platform_.mutex);
    // A set, because a report that is sent again may put the same session into the batches twice.
    std::set<std::string> ended;
    for (const auto& batch : platform_.session_events.batches) {
      for (const auto& event : batch) {
        if (event["event"] == "ended" && event["reason"] == "the session controller stopped") {
          ended.insert(event["sessionId"].get<std::string>());
        }
      }
    }
    EXPECT_EQ(ended, (std::set<std::string>{"orphan-1", "orphan-2"}));
    // The platform is shared by both cases and the orphans have the same ids in each. Left in
    // place, the first case's events would satisfy the second.
    platform_.session_events.batches.clear();
  }
}

// The reconcile answers differently for its two outside reasons to stop: kBlocked for the policy
// and kUnavailable for the display.
TEST_F(HostAccessWorld, ReconcileStopsForPolicyAndDisplay) {
  auto host = make_host();
  // Blocked with nothing served: blocked, and not a line.
  policy_.send(compute_core::LocalPolicy{compute_core::PolicyAllowance::kBlocked,
                                         compute_core::PolicyAllowance::kAllowed});
  // The policy is looked at even for an Instance that is not served; otherwise the answer would be
  // kNotRunning, as for any unknown id.
  EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-a")), HostAccessOutcome::kBlocked);
  EXPECT_FALSE(log_has(logs_, kHostAccessLogTarget, "stopping host access serving"));

  // Allowed again before the start, so that the display is the only reason left for the stop that
  // follows.
  policy_.send(compute_core::LocalPolicy{compute_core::PolicyAllowance::kAllowed,
                                         compute_core::PolicyAllowance::kAllowed});
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // Set after the start, so the capture is running when its display stops answering. The probe's
  // text ends up in the logged reason, behind the host's own words.
  capture_.fail_probes("no monitors found");
  EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-a")), HostAccessOutcome::kUnavailable);
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget,
                      "stopping host access serving reason=\"the display session is no longer servable: no "
                      "monitors found\""));
  EXPECT_EQ(shape(*host), Shape{});
}

// Capture finding the display gone stops serving at once, not at the next runtime sync; the pass
// after it finds nothing served and the daemon's start serves again over a new capture.
TEST_F(HostAccessWorld, ADisplayLostByCaptureStopsServingAtOnceAndIsServedAgainLater) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-b")));
  live_sessions_->sessions.send(two_live_sessions());

  // No reconcile is called here: the cancelled token alone has to bring about the stop.
  capture_.lose_display();
  // The stop runs on the runtime's threads, so it has to be waited for.
  ASSERT_TRUE(testing::eventually([&] { return capture_.stops() == 1; }));
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget,
                      "stopping host access serving reason=\"the display session is no longer servable: X "
                      "server connection lost\""));
  // One lost display ends both Instances, since they share the capture.
  EXPECT_EQ(log_count(logs_, kHostAccessLogTarget, "stopped serving host access sessions"), 2u);
  EXPECT_EQ(shape(*host), Shape{});
  EXPECT_TRUE(live_sessions_->sessions.borrow().empty());

  // kNotRunning and not kUnavailable: the loss is already dealt with, and the fake's probes still
  // succeed.
  EXPECT_EQ(run_on(rt_, host->reconcile_instance("inst-a")), HostAccessOutcome::kNotRunning);
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  EXPECT_EQ(capture_.starts(), 2);
  EXPECT_TRUE(create_served("inst-a"));
  // Still the one stop from before. A token carried over from the lost capture would have ended
  // the new one as well.
  EXPECT_EQ(capture_.stops(), 1) << "the new capture's display is not the lost one";
}

// Here the policy watcher does the stopping, without a reconcile. The test then checks that it
// never starts anything and that it ends with the daemon.
TEST_F(HostAccessWorld, BlockingHostAccessStopsServing) {
  auto host = make_host();
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-b")));
  live_sessions_->sessions.send(two_live_sessions());

  policy_.send(compute_core::LocalPolicy{compute_core::PolicyAllowance::kBlocked,
                                         compute_core::PolicyAllowance::kAllowed});
  // The watcher hears the change on the runtime, some time after send returns.
  ASSERT_TRUE(testing::eventually([&] { return capture_.stops() == 1; }));
  EXPECT_TRUE(
      log_has(logs_, kHostAccessLogTarget,
              "stopping host access serving reason=\"remote access to this desktop was turned off\""));
  EXPECT_EQ(shape(*host), Shape{});
  EXPECT_TRUE(live_sessions_->sessions.borrow().empty());

  // Allowed again starts nothing by itself.
  policy_.send(compute_core::LocalPolicy{compute_core::PolicyAllowance::kAllowed,
                                         compute_core::PolicyAllowance::kAllowed});
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  // The second start is the one asked for explicitly just above, not an effect of the policy being
  // allowed again.
  EXPECT_EQ(capture_.starts(), 2);

  // After the daemon stopped, a policy change is not heard any more.
  run_on(rt_, host->on_daemon_stopped());
  EXPECT_TRUE(log_has(logs_, kHostAccessLogTarget,
                      "stopping host access serving reason=\"the compute daemon stopped\""));
  // The host can still be started after on_daemon_stopped; only its policy watcher is gone. This
  // gives the next change something it could wrongly stop.
  ASSERT_TRUE(run_on(rt_, host->start_instance("inst-a")));
  policy_.send(compute_core::LocalPolicy{compute_core::PolicyAllowance::kBlocked,
                                         compute_core::PolicyAllowance::kAllowed});
  // A watcher that lived on would stop serving within moments (as above); half a second of nothing.
  EXPECT_FALSE(
      testing::eventually([&] { return shape(*host).served.empty(); }, std::chrono::milliseconds(500)));
  EXPECT_EQ(shape(*host).served, (std::vector<std::string>{"inst-a"}));
  // One stop came from the blocked policy and one from the daemon's stop; the last policy change
  // added none.
  EXPECT_EQ(capture_.stops(), 2);
}

// Turns the executor's result into an optional, so a test can compare it with an observation
// directly. An error becomes nullopt, which equals no observation. The entry is taken by value and
// so lives in the coroutine across the await.
boost::asio::awaitable<std::optional<compute_core::InstanceObservation>> observe_entry(
    HostAccessExecutor& executor, compute_core::RuntimeContractEntry entry) {
  auto observed = co_await executor.reconcile_instance(entry);
  if (!observed) co_return std::nullopt;
  co_return std::move(*observed);
}

// The executor puts the daemon's interface in front of a HostAccess. It is asked here before,
// during and after serving, and the host's shape confirms that its answers had an effect.
TEST_F(HostAccessWorld, ExecutorAnswers) {
  auto host = make_host();
  HostAccessExecutor executor(host);
  EXPECT_TRUE(executor.serves(true));
  EXPECT_FALSE(executor.serves(false));
  EXPECT_TRUE(run_on(rt_, executor.engine_capabilities()).empty());
  EXPECT_TRUE(run_on(rt_, executor.list_declared_volumes())->empty());
  EXPECT_TRUE(run_on(rt_, executor.list_managed_instances())->empty());
  compute_core::RuntimeContractEntry entry;
  entry.instance_id = "inst-a";
  // The entry carries nothing but an id, and the answers below hold before anything is started.
  EXPECT_FALSE(executor.runtime_pins(entry));
  EXPECT_FALSE(executor.shared_state());
  EXPECT_FALSE(executor.runtime_fill_state());
  EXPECT_FALSE(executor.disk_guard());
  EXPECT_FALSE(executor.disk_usage_state());
  EXPECT_FALSE(executor.needs_apply(compute_core::InstanceObservation::Running{}, entry));
  auto changes = executor.changes();
  EXPECT_FALSE(changes.try_recv());

  // The executor translates the host's outcome: an id that is not served is observed as Absent,
  // and as Running once the start has succeeded.
  EXPECT_EQ(run_on(rt_, observe_entry(executor, entry)),
            compute_core::InstanceObservation(compute_core::InstanceObservation::Absent{}));
  ASSERT_TRUE(
      run_on(rt_, executor.start_instance(entry, std::nullopt, compute_core::InstanceObservation::Absent{})));
  EXPECT_EQ(run_on(rt_, observe_entry(executor, entry)),
            compute_core::InstanceObservation(compute_core::InstanceObservation::Running{}));
  // Stopping an id that was never served counts as success and leaves inst-a running.
  EXPECT_TRUE(run_on(rt_, executor.stop_instance("inst-x")));
  // Removing also stops the serving: inst-a was never stopped before this, and nothing of the host
  // is left after it.
  EXPECT_TRUE(run_on(rt_, executor.remove_instance("inst-a")));
  EXPECT_EQ(shape(*host), Shape{});

  // A fresh token, even the same text, reaches the watch and switches reports back on.
  run_on(rt_, executor.on_api_token("token-2"));
  // The host was built with another token, so this value can only have come through the executor.
  EXPECT_EQ(host->api_token(), "token-2");
  EXPECT_FALSE(host->reporting_off());

  // A failed start hands its text to the daemon unchanged.
  capture_.fail_starts("no servable display: no monitors found");
  auto failed =
      run_on(rt_, executor.start_instance(entry, std::nullopt, compute_core::InstanceObservation::Absent{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "no servable display: no monitors found");
  // Only the detail is filled in; a failed capture start sets no separate reason.
  EXPECT_FALSE(failed.error().reason);
}

// An unreadable setting never prevents serving: it is reported and the default range is used.
TEST(HostAccessSettings, UdpPortRange) {
  // `warning` is the text expected inside error=\"...\"; without one, the case must log no warning
  // at all.
  struct Case {
    std::optional<std::string> value;
    common::PortRange range;
    std::optional<std::string> warning;
  };
  // A bad value is dropped as a whole: 23900-70000 has a good start but still gives the default
  // 23900-23999. Both ends belong to the range, so 23900-23900 is one port. A leading plus is
  // accepted, a leading space is not.
  const std::vector<Case> cases = {
      {std::nullopt, {23900, 23999}, std::nullopt},
      {"23900-23900", {23900, 23900}, std::nullopt},
      {"+23900-23999", {23900, 23999}, std::nullopt},
      {"40000-40010", {40000, 40010}, std::nullopt},
      {"0-100", {23900, 23999}, "port range 0-100 is empty or starts at 0"},
      {"23999-23900", {23900, 23999}, "port range 23999-23900 is empty or starts at 0"},
      {"23900", {23900, 23999}, "expected a port range like 23900-23999, got `23900`"},
      {"23900-x", {23900, 23999}, "`x` is not a valid end port"},
      {" 23900-23999", {23900, 23999}, "` 23900` is not a valid start port"},
      {"23900-70000", {23900, 23999}, "`70000` is not a valid end port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // A new capture for each case, so that a line from an earlier case cannot satisfy this one.
    common::LogCapture logs;
    // Holds for this iteration only. The case without a value tests the variable being unset, not
    // empty.
    testing::ScopedEnv env(std::string(kUdpPortRangeVariable), c.value);
    EXPECT_EQ(host_access_udp_port_range(), c.range);
    // The range in use is logged in every case, so after a bad value the log shows the default and
    // not what was asked for.
    const std::string shown = std::to_string(c.range.first) + "-" + std::to_string(c.range.last);
    EXPECT_TRUE(
        logs.contains("host access sessions bind UDP in this range range=" + shown, kHostAccessLogTarget));
    const bool warned =
        log_has(logs, "velkor_desktop_core::supervisor", "unreadable compute setting; using the default");
    EXPECT_EQ(warned, c.warning.has_value());
    if (c.warning) {
      // Here the whole line is compared, including the variable's name, so that whoever reads the
      // log knows which setting to correct.
      EXPECT_TRUE(log_has(logs, "velkor_desktop_core::supervisor",
                          "unreadable compute setting; using the default error=\"" + *c.warning +
                              "\" variable=VELKOR_HOST_ACCESS_UDP_PORT_RANGE"));
    }
  }
}

// The issuer is not configured separately: it is what remains of the key-set URL once the route is
// cut off its end.
TEST(HostAccessSettings, SessionGrantIssuer) {
  struct Case {
    std::string url;
    std::optional<std::string> issuer;
  };
  const std::vector<Case> cases = {
      {"https://api.velkor.test/api/signaling/platform-jwks", "https://api.velkor.test"},
      {"https://api.velkor.test/api/signaling/platform-jwks///", "https://api.velkor.test"},
      {"/api/signaling/platform-jwks", std::nullopt},
      {"https://api.velkor.test/api/signaling/keys", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto built = build_session_grant_authenticator(c.url, "inst-a");
    if (c.issuer) {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ((*built)->issuer(), *c.issuer);
      EXPECT_EQ((*built)->instance_id(), "inst-a");
    } else {
      ASSERT_FALSE(built);
      // The message is the same whether the route is absent or the issuer would be empty, and it
      // quotes the URL as given.
      EXPECT_EQ(built.error(),
                "cannot build the session grant authenticator: platform JWKS URL must end in "
                "/api/signaling/platform-jwks, got " +
                    c.url);
    }
  }
}

// Credentials are renewed two minutes before they expire, but never after less than 30 seconds, so
// that short-lived or expired ones do not cause a tight loop of requests.
TEST(HostAccessSettings, SignalingRefreshWaitAndInitialCodec) {
  using std::chrono::minutes;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  struct Case {
    std::int64_t expires;
    std::int64_t now;
    runtime::Clock::duration wait;
  };
  // With 600 s left the wait is 600 - 120 = 480 s, or 8 minutes. With 130 s left it would be 10 s
  // and is raised to 30 s. The floor stops applying just past 150 s: 150.001 s gives 30.001 s. The
  // last case expects the longest wait in whole milliseconds that the clock's duration can hold,
  // where a plain conversion could overflow.
  const std::vector<Case> cases = {
      {kNow + 600'000, kNow, minutes(8)},
      {kNow + 130'000, kNow, 30s},
      {kNow + 150'000, kNow, 30s},
      {kNow + 150'001, kNow, std::chrono::milliseconds(30'001)},
      {kNow - 1, kNow, 30s},
      // A wall clock before 1970 counts as 0.
      {600'000, -5, minutes(8)},
      {std::numeric_limits<std::int64_t>::max(), 0,
       std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::milliseconds(
           std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::duration::max()).count()))},
  };
  for (const auto& c : cases) {
    // The difference cannot overflow with these values, because the case with the largest expiry
    // has a `now` of 0.
    SCOPED_TRACE(c.expires - c.now);
    EXPECT_EQ(signaling_refresh_wait(c.expires, c.now), c.wait);
  }

  // Without encoders there is still a codec to start with, the fallback 1; otherwise the listed
  // encoder decides.
  EXPECT_EQ(initial_screen_codec({}), 1u);
  server::EncoderConf vp9;
  vp9.set_codec(server::kCodecVp9);
  EXPECT_EQ(initial_screen_codec({vp9}), server::kCodecVp9);
}

}  // namespace
}  // namespace velkor::desktop_core::host_access_test
