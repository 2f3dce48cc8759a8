/*
 * Runs the interface's commands by name through the bridge and checks their answers together with
 * their effects on files, the opener, the checker and the supervisor. Most answers are compared as
 * dumped JSON text, so key order and explicit nulls count as much as the values. The tests change
 * the world's context or publish new values between calls, and the next call has to show the
 * change. The container engine tests use real unix sockets, because the errors of a connect are
 * what is being judged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "command_world.h"
#include "commands/container_engine.h"
#include "compute_core/composite/composite_executor.h"
#include "desktop_core/live_sessions.h"
#include "support/scripted_executor.h"
#include "testing/eventually.h"

namespace velkor::app::test {
namespace {

using client_core::ErrorCode;
using nlohmann::ordered_json;

class CommandsTest : public CommandWorld {
 protected:
  // Puts a composite of a host-access member and a container member into the executor slot, as a
  // daemon run does once it has built its executors.
  void register_executors() {
    using compute_core::test_support::ScriptedExecutor;
    // The two members report different capability kinds, so an answer shows which of them was
    // asked.
    auto host = std::make_shared<ScriptedExecutor>(
        ScriptedExecutor::Options{false, true, {{"desktop_capture", "dwm"}}, false});
    auto containers = std::make_shared<ScriptedExecutor>(ScriptedExecutor::Options{
        true, false, {{"container_runtime", "24.0.7"}, {"isolated_networks", "1"}}, false});
    auto composite = std::make_shared<compute_core::CompositeExecutor>(
        std::vector<std::shared_ptr<compute_core::InstanceExecutor>>{host, containers}, nullptr,
        rt_.executor());
    // The slot stays locked until this helper returns, so it must not call a command that reads
    // the slot. A failed ASSERT leaves only the helper, and the test that called it goes on.
    auto slot = supervisor_->executor_slot().try_lock();
    ASSERT_TRUE(slot);
    **slot = desktop_core::RunningExecutors{host, composite};
  }
};

// Puts both outcomes into one string, so that an unexpected rejection shows its content in the
// failure message instead of a failed dereference.
std::string compact(const CommandOutcome& outcome) {
  return outcome ? outcome->dump() : "rejected: " + outcome.error().value.dump();
}

// Reads every value in its starting state first, then publishes new ones and reads those again.
// The second pass shows that a command reads the current value and not one kept from start-up.
TEST_F(CommandsTest, ValueReadsAnswerTheWatchedValuesAsTheEventsCarryThem) {
  const std::pair<const char*, const char*> fresh[] = {
      {"compute_status", R"({"state":"not_enrolled"})"},
      {"pending_consent", "[]"},
      {"live_sessions", "[]"},
      {"local_policy", R"({"host_access":"blocked","container_execution":"allowed"})"},
      {"app_preferences", R"({"launch_at_login":true})"},
      {"machine_description", "null"},
      {"reachability", R"("unknown")"},
      {"update_state",
       R"({"phase":"idle","version":null,"notes":null,"lastCheckedUnixMs":null,"failure":null})"},
      {"capture_permissions", R"({"screen_recording":true,"accessibility":true})"},
      {"app_version", R"("1.1.0")"},
  };
  // Nothing has been written or started yet, so these are the defaults of a first run: host access
  // blocked, containers allowed, launch at login on.
  for (const auto& [command, expected] : fresh) {
    SCOPED_TRACE(command);
    EXPECT_EQ(compact(call(command)), expected);
  }

  // The second argument comes out as needs_recovery in the answer below.
  supervisor_->publish_status(
      compute_core::ComputeStatus::failed({ErrorCode::machineKeyMissing, "gone"}, true));
  // The second session has no viewer name. It must appear as "viewer":null, not as a missing key.
  supervisor_->live_sessions()->sessions.send(
      {desktop_core::LiveSession{"s-1", "Ada", 1700000000000},
       desktop_core::LiveSession{"s-2", std::nullopt, 1700000000500}});
  // The fields carry a failure although the phase is checking: the command passes on what was
  // published and does not tidy it. The absent notes become null.
  checker_->publish(UpdateState{UpdateState::Phase::kChecking, "1.2.0", std::nullopt, 1700000000000,
                                client_core::CommandError{ErrorCode::offline, "down"}});
  const std::pair<const char*, const char*> changed[] = {
      {"compute_status",
       R"({"state":"failed","failure":{"code":"machineKeyMissing","detail":"gone"},"needs_recovery":true})"},
      {"live_sessions", R"([{"session_id":"s-1","viewer":"Ada","since_unix_ms":1700000000000},)"
                        R"({"session_id":"s-2","viewer":null,"since_unix_ms":1700000000500}])"},
      {"update_state",
       R"({"phase":"checking","version":"1.2.0","notes":null,"lastCheckedUnixMs":1700000000000,)"
       R"("failure":{"code":"offline","detail":"down"}})"},
  };
  for (const auto& [command, expected] : changed) {
    SCOPED_TRACE(command);
    EXPECT_EQ(compact(call(command)), expected);
  }
  // Replaces the failed status, so the failure and needs_recovery keys must be gone from the
  // answer, with the identity in their place.
  supervisor_->publish_status(
      compute_core::ComputeStatus::running({"cmp-1", "org-1", "ws-1", "UKEY", "https://a"}));
  EXPECT_EQ(compact(call("compute_status")),
            R"({"state":"running","identity":{"compute_id":"cmp-1","org_id":"org-1","workspace_id":"ws-1",)"
            R"("public_nkey":"UKEY","api_origin":"https://a"}})");
}

// Covers the switches twice: once with a folder that can be written, once with a write that must
// fail. A rejection reports that the value was not saved, not that it was not applied.
TEST_F(CommandsTest, SwitchesPublishTheirValueAndKeepItWhenTheFileCannotBeWritten) {
  EXPECT_EQ(call("set_host_access", {{"allowed", false}}), CommandOutcome(nullptr));
  EXPECT_EQ(call("set_container_execution", {{"allowed", false}}), CommandOutcome(nullptr));
  EXPECT_EQ(call("set_launch_at_login", {{"enabled", false}}), CommandOutcome(nullptr));
  // Host access was already blocked by default, so the container switch is the one whose change is
  // visible here.
  EXPECT_EQ(compact(call("local_policy")), R"({"host_access":"blocked","container_execution":"blocked"})");
  // The settings folder does not exist before the first write, so these files also show that
  // saving creates it.
  EXPECT_TRUE(std::filesystem::exists(settings_dir() / "local-policy.json"));
  EXPECT_TRUE(std::filesystem::exists(settings_dir() / "app-preferences.json"));

  // The settings folder becomes a plain file: every write fails, the new values stay in force.
  std::filesystem::remove_all(settings_dir());
  // The temporary stream creates the file and closes it at the end of the statement. With a plain
  // file at that path, no folder can be made there and no file opened below it.
  std::ofstream(settings_dir()) << "in the way";
  const auto host = call("set_host_access", {{"allowed", true}});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().value["code"], "notSaved");
  // Only the start of the text is fixed, because the rest is the reason for the failed write.
  EXPECT_THAT(host.error().value["detail"].get<std::string>(),
              ::testing::StartsWith("cannot persist local policy: "));
  const auto login = call("set_launch_at_login", {{"enabled", true}});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().value["code"], "notSaved");
  EXPECT_THAT(login.error().value["detail"].get<std::string>(),
              ::testing::StartsWith("cannot persist app preferences: "));
  // Host access reads allowed although its call was rejected. Container execution keeps the
  // blocked value from the first half, so a failed save of one switch leaves the other alone.
  EXPECT_EQ(compact(call("local_policy")), R"({"host_access":"allowed","container_execution":"blocked"})");
  EXPECT_EQ(compact(call("app_preferences")), R"({"launch_at_login":true})");
}

// An empty executor slot answers null, which is different from an empty list. Once the slot is
// filled, one command asks the whole composite and the other only its container side.
TEST_F(CommandsTest, CapabilitiesAreNullWithoutADaemonAndAskTheExecutorsOtherwise) {
  for (const char* command : {"host_capabilities", "host_container_capabilities"}) {
    EXPECT_EQ(compact(call(command)), "null") << command;
  }
  register_executors();
  // The entries follow the order of the composite's members: the host's one entry, then the two of
  // the container member.
  EXPECT_EQ(compact(call("host_capabilities")),
            R"([{"kind":"desktop_capture","version":"dwm"},{"kind":"container_runtime","version":"24.0.7"},)"
            R"({"kind":"isolated_networks","version":"1"}])");
  // The same two container entries without desktop_capture, which shows that the host member is
  // left out here.
  EXPECT_EQ(
      compact(call("host_container_capabilities")),
      R"([{"kind":"container_runtime","version":"24.0.7"},{"kind":"isolated_networks","version":"1"}])");
  // A slot without a host access of this product's kind serves no session.
  EXPECT_EQ(call("end_session", {{"sessionId", "s-1"}}), CommandOutcome(false));
}

TEST_F(CommandsTest, OpenPlansOpensOnlyConsoleBillingPages) {
  const std::string billing = "https://console.velkor.io/billing/org-1";
  EXPECT_EQ(call("open_plans", {{"url", billing}}), CommandOutcome(nullptr));
  // Each address breaks one part of the rule: the scheme, the host, the path, and then two that
  // are no address at all. The text of the rejection is the same for all five.
  for (const char* url : {"http://console.velkor.io/billing/org-1", "https://evil.example/billing/org-1",
                          "https://console.velkor.io/settings/billing", "not an address", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(compact(call("open_plans", {{"url", url}})),
              "rejected: " + command_error_value(ErrorCode::unexpected, "not a Console billing page").dump());
  }
  // One entry after six calls: the refused addresses never reached the opener.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{billing});

  // From here a good address passes the check and fails in the opener, whose own sentence has to
  // arrive as the detail.
  opener_->refuse_with("the desktop has no handler for web pages");
  EXPECT_EQ(
      compact(call("open_plans", {{"url", billing}})),
      "rejected: " +
          command_error_value(ErrorCode::unexpected, "the desktop has no handler for web pages").dump());
}

TEST_F(CommandsTest, HousekeepingCommandsOpenAndAnswerAsThisPlatformDoes) {
  EXPECT_EQ(call("open_engine_install"), CommandOutcome(nullptr));
  EXPECT_EQ(call("open_log_dir"), CommandOutcome(nullptr));
  // The order matters: the install page first, then the log folder as a plain path.
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://docs.docker.com/engine/install/debian/",
                                                         (data_dir() / "logs").string()}));
  // Replaces the provider in the context. The context is passed to each call by reference, so the
  // next call already sees it.
  context_.app.log_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected("no home directory is known");
  };
  EXPECT_EQ(compact(call("open_log_dir")),
            "rejected: " + command_error_value(ErrorCode::unexpected, "no home directory is known").dump());

  // The first text of each pair is the argument and the second is the spelling the error uses. The
  // pair type is named once, and the second element takes it from there.
  for (const auto& [pane, name] :
       {std::pair{"screen_recording", "ScreenRecording"}, {"accessibility", "Accessibility"}}) {
    EXPECT_EQ(
        compact(call("open_permission_settings", {{"pane", pane}})),
        "rejected: " + command_error_value(ErrorCode::unexpected, std::string("no OS permission pane ") +
                                                                      name + " exists on this platform")
                           .dump());
  }
  // Still the two from the start of the test: neither the failed log folder nor the missing panes
  // opened anything.
  EXPECT_EQ(opener_->opened().size(), 2u);

  EXPECT_EQ(call("show_main"), CommandOutcome(nullptr));
  EXPECT_EQ(call("quit_app"), CommandOutcome(nullptr));
  // The counters are raised by the callbacks of the world, so each command must have reached its
  // callback exactly once.
  EXPECT_EQ(show_main_calls_, 1);
  EXPECT_EQ(quit_calls_, 1);
}

sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most size - 1 bytes are copied, so the path always ends in a
  // zero byte. A longer path would be cut, so the scratch path has to stay short enough for
  // sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A listening unix socket at `address` with room for `backlog` clients not yet accepted; -1 on failure.
int listen_at(const sockaddr_un& address, int backlog) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, backlog) != 0) {
    ::close(listener);
    // The descriptor is closed before this return, so a failed bind or listen leaves nothing for
    // the caller to close.
    return -1;
  }
  return listener;
}

// Goes through three states that are not a denial: no socket file, a socket with a listener, and a
// socket file whose listener has gone. Closing the descriptor does not remove the file, which is
// what makes the third state possible.
TEST_F(CommandsTest, ContainerEngineIsDeniedOnlyWhenItsSocketRefusesThisUser) {
  const auto socket_path = data_dir() / "engine.sock";
  // The path is captured by value, so the callback does not depend on the local variable.
  context_.app.engine_socket = [socket_path] { return socket_path; };
  const auto answer = [&] { return compact(call("container_engine")); };
  EXPECT_EQ(answer(), R"({"name":"Docker Engine","or_another":true,"denied":false})");  // no socket

  const sockaddr_un address = unix_address(socket_path);
  const int listener = listen_at(address, 4);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(answer(), R"({"name":"Docker Engine","or_another":true,"denied":false})");  // reachable
  ::close(listener);
  // A socket nobody listens on refuses the connection, but not for lack of permission.
  EXPECT_FALSE(engine_socket_denied(socket_path));
}

// A blocking connect to a full queue would sleep until the engine accepts, and the interface with
// it. The test fills the queue, runs the check on another thread and puts a limit on the wait.
TEST_F(CommandsTest, ContainerEngineAnswersAtOnceWhenTheEnginesBacklogIsFull) {
  const auto socket_path = data_dir() / "busy-engine.sock";
  const sockaddr_un address = unix_address(socket_path);
  const int listener = listen_at(address, 0);
  ASSERT_GE(listener, 0);
  // Clients that are never accepted fill the backlog; the next connect would wait for an accept.
  std::vector<int> waiting;
  // The limit of 64 only bounds the loop. On Linux a non-blocking connect to a full unix socket
  // queue fails with EAGAIN, and that ends it early.
  for (int i = 0; i < 64; ++i) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(client, 0);
    // Stored before the connect, so the client that meets the full queue is closed at the end like
    // the others.
    waiting.push_back(client);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == EAGAIN)
      break;
  }
  // The launch policy forces a separate thread; a deferred call would never become ready in
  // wait_for. The future's destructor waits for that thread, so a check that stays blocked would
  // hang the test on its way out.
  auto answer = std::async(std::launch::async, [&] { return engine_socket_denied(socket_path); });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Accepting one client frees a blocked check, so that a failure here ends instead of hanging.
  if (!answered) ::close(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(answered) << "the check waited for the engine to accept";
  // A full queue means the engine is busy, not that this user lacks the permission.
  EXPECT_FALSE(answer.get());
  for (const int client : waiting) ::close(client);
  ::close(listener);
}

// Holds one check open to see two overlapping calls, then scripts the install result. The commands
// add nothing of their own: what the checker returns is what the caller gets.
TEST_F(CommandsTest, UpdateCommandsOnlyCallTheChecker) {
  checker_->hold_checks(true);
  auto first = start("check_for_update");
  // The second call must not be made before the first is known to hold the check, or it could
  // become the one that waits.
  ASSERT_TRUE(testing::eventually([&] { return checker_->checks_started() == 1; }));
  // A check already runs: the second call answers at once, the first only once its check ends.
  EXPECT_EQ(call("check_for_update"), CommandOutcome(nullptr));
  // The second call has been answered by now, so a zero here shows that its answer did not go to
  // the first caller.
  EXPECT_EQ(first->count(), 0u);
  checker_->hold_checks(false);
  ASSERT_TRUE(first->wait());
  // wait() returns the first answer without removing it, so asking twice gives the same outcome.
  EXPECT_EQ(*first->wait(), CommandOutcome(nullptr));

  checker_->set_install_result(std::unexpected(client_core::CommandError{
      ErrorCode::updateWaitsForSession, "a Session is live, so the restart was refused"}));
  EXPECT_EQ(compact(call("install_update")),
            "rejected: " + command_error_value(ErrorCode::updateWaitsForSession,
                                               "a Session is live, so the restart was refused")
                               .dump());
  // An empty initializer makes an expected<void> that holds success.
  checker_->set_install_result({});
  EXPECT_EQ(call("install_update"), CommandOutcome(nullptr));
}

// With nothing stored there is nothing to remove, and that must count as success and not as an
// error to show.
TEST_F(CommandsTest, SignOutWithoutAStoredMachineLeavesItNotEnrolled) {
  EXPECT_EQ(call("sign_out"), CommandOutcome(nullptr));
  EXPECT_EQ(compact(call("compute_status")), R"({"state":"not_enrolled"})");
}

}  // namespace
}  // namespace velkor::app::test
