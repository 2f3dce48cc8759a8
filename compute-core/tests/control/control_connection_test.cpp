// The CONTROL connection against a real nats-server in operator (JWT) mode: what it refuses before any
// attempt, how it retries until its deadline, the command stream across a server restart and its end
// when the client gives up.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.h"
#include "control_fixture.h"
#include "nats/nats_server_url.h"

namespace velkor::compute_core::control_test {
namespace {

constexpr std::string_view kDaemonTarget = "velkor_compute_core::daemon";
constexpr std::string_view kControlTarget = "velkor_compute_core::control";
const std::string kRetryLine = "CONTROL connection failed; retrying";

int lines_starting_with(const common::LogCapture& logs, const std::string& prefix) {
  int count = 0;
  for (const auto& line : logs.lines()) count += line.text.starts_with(prefix) ? 1 : 0;
  return count;
}

std::uint16_t closed_port() {
  auto port = testing::free_loopback_port();
  EXPECT_TRUE(port);
  return port.value_or(1);
}

TEST(NatsServerUrl, AcceptsWhatTheClientConnectsToAndRefusesTheRest) {
  const struct {
    std::string url;
    std::optional<std::string> error;
  } cases[] = {
      {"nats://127.0.0.1:4222", std::nullopt},
      {"TLS://nats.example.com:4443/", std::nullopt},
      {"nats://user:secret@nats.example.com", std::nullopt},
      {"nats://[::1]:4222", std::nullopt},
      {"localhost:4222", std::nullopt},
      {"", "empty URL"},
      {"http://nats.example.com", "unsupported scheme: nats:// or tls:// expected"},
      {"nats://", "empty host"},
      {"nats://host:0", "invalid port number"},
      {"nats://host:65536", "invalid port number"},
      {"nats://host:42x", "invalid port number"},
      {"nats://host/path", "a server URL has no path, query or fragment"},
      {"nats://ho st", "white space or control character in the URL"},
      {"nats://[::1", "unclosed IPv6 address"},
      {"nats://h\xC3\xA9st", "invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_nats_server_url(c.url);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
      EXPECT_EQ(checked.error().find("secret"), std::string::npos);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

using ControlConnectionTest = ControlTest;

TEST_F(ControlConnectionTest, ConnectsAsThisMachineAndDeliversCommandsInOrder) {
  auto peer = TestPeer::connect(*nats_);
  ASSERT_TRUE(peer);
  auto connection = connect();
  ASSERT_TRUE(connection);
  EXPECT_EQ(contacts_, 1) << "a new connection is a contact with the platform";
  const ControlIdentity& identity = connection->identity();
  EXPECT_EQ(identity.org_id, "org-1");
  EXPECT_EQ(identity.compute_id, "cmp-1");
  EXPECT_EQ(identity.session_id, "ses-1");
  EXPECT_EQ(identity.public_nkey, key_.public_key());
  EXPECT_EQ(identity.connection_epoch, 7u);
  EXPECT_EQ(connection->next_presence_sequence(), 1u);
  EXPECT_EQ(connection->next_health_sequence(), 1u) << "each sequence counts on its own";

  ASSERT_TRUE(peer->publish("org.org-1.compute.cmp-1.command", "sync"));
  ASSERT_TRUE(peer->publish("org.org-1.compute.cmp-1.command", ""));
  ASSERT_TRUE(peer->publish("org.org-1.compute.cmp-2.command", "not ours"));
  auto first = run_bounded(rt_, connection->commands().recv());
  auto second = run_bounded(rt_, connection->commands().recv());
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->payload_bytes, 4u);
  EXPECT_EQ((*second)->payload_bytes, 0u);
  ASSERT_TRUE(peer->publish("org.org-1.compute.cmp-1.command", "x"));
  std::optional<ControlCommand> third;
  ASSERT_TRUE(eventually([&] {
    auto taken = connection->commands().try_recv();
    if (taken) third = *taken;
    return taken.has_value();
  }));
  EXPECT_EQ(third->payload_bytes, 1u) << "another compute's command reached the stream";
  EXPECT_EQ(connection->commands().try_recv().error(), runtime::TryRecvError::kEmpty);

  connection->close();
  auto ended = run_bounded(rt_, connection->commands().recv());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "a closed client ends the command stream";
}

TEST_F(ControlConnectionTest, UnusableBundlesAreRefusedWithoutAnAttemptOrARetry) {
  auto with = [&](auto change) {
    auto bundle = bundle_;
    change(bundle);
    return bundle;
  };
  using Bundle = CredentialBundle;
  const struct {
    std::string name;
    Bundle bundle;
    std::string error;
  } cases[] = {
      {"no servers", with([](Bundle& b) { b.nats_servers.clear(); }),
       "credential bundle listed no NATS servers"},
      {"second server malformed", with([](Bundle& b) { b.nats_servers.push_back("nats://host:99999"); }),
       "invalid NATS server URL: invalid port number"},
      {"empty org id", with([](Bundle& b) { b.org_id.clear(); }), "credential bundle has an empty orgId"},
      {"org id with a dot", with([](Bundle& b) { b.org_id = "org.1"; }),
       "credential bundle's orgId cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or white "
       "space)"},
      {"compute id wildcard", with([](Bundle& b) { b.compute_id = "*"; }),
       "credential bundle's computeId cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or "
       "white "
       "space)"},
      {"compute id tail wildcard", with([](Bundle& b) { b.compute_id = "a>"; }),
       "credential bundle's computeId cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or "
       "white "
       "space)"},
      {"compute id with a space", with([](Bundle& b) { b.compute_id = "cmp 1"; }),
       "credential bundle's computeId cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or "
       "white "
       "space)"},
      {"compute id with a NUL", with([](Bundle& b) { b.compute_id = std::string("cmp\0x", 5); }),
       "credential bundle's computeId cannot be part of a NATS subject (it holds \".\", \"*\", \">\" or "
       "white "
       "space)"},
  };
  auto clock = std::make_shared<runtime::ManualClock>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::LogCapture logs;
    auto outcome = run_bounded(
        rt_, connect_control(clock->deadline_after(60s), c.bundle, signer_for(key_), settings(clock)));
    ASSERT_TRUE(outcome);
    const auto* refused = std::get_if<ControlRefused>(&*outcome);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, c.error);
    EXPECT_EQ(lines_starting_with(logs, kRetryLine), 0);
  }
  EXPECT_EQ(contacts_, 0);
}

TEST_F(ControlConnectionTest, UnreachableServersAreRetriedWithDoublingWaitsUntilTheDeadline) {
  bundle_.nats_servers = {"nats://127.0.0.1:" + std::to_string(closed_port())};
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->now();
  common::LogCapture logs;
  auto handle = runtime::spawn(rt_.executor(), connect_control(clock->deadline_after(10s), bundle_,
                                                               signer_for(key_), settings(clock)));
  // Attempts at 0, 1, 3 and 7 s; the next wait (8 s) would pass the 10 s deadline.
  for (const auto wait : {1s, 2s, 4s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    // Read from the deadline: once woken, the retry may fail and sleep again before a probe.
    const auto due = clock->next_deadline();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - clock->now(), std::chrono::nanoseconds(wait));
    clock->advance(wait);
  }
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  auto outcome = run_bounded(rt_, handle.join());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE(std::holds_alternative<ControlExpired>(**outcome));
  EXPECT_EQ(clock->now() - start, 7s);
  EXPECT_EQ(lines_starting_with(logs, kRetryLine + " error="), 4);
  for (const auto& line : logs.lines()) {
    if (line.text.starts_with(kRetryLine)) {
      EXPECT_EQ(line.target, kDaemonTarget);
    }
  }
  EXPECT_EQ(contacts_, 0);
}

TEST_F(ControlConnectionTest, AConnectionSurvivesAServerRestartWithItsSubscription) {
  auto peer = TestPeer::connect(*nats_);
  ASSERT_TRUE(peer);
  peer->subscribe("org.org-1.compute.cmp-1.presence.>");
  auto connection = connect(quick_reconnects());
  ASSERT_TRUE(connection);

  nats_->stop();
  auto restarted = nats_->restart();
  ASSERT_TRUE(restarted) << restarted.error();

  // Both clients find the server again by themselves. Until the Compute's client has, a command is
  // lost (NATS delivers at most once), so the peer sends one every 100 ms until one arrives.
  const bool command_arrived = testing::eventually(
      [&] {
        (void)peer->publish("org.org-1.compute.cmp-1.command", "after");
        return connection->commands().try_recv().has_value();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBoundedWait), 100ms);
  ASSERT_TRUE(command_arrived);
  auto published =
      run_bounded(rt_, publish_control_message(*connection, "org.org-1.compute.cmp-1.presence.7", "p"));
  ASSERT_TRUE(published);
  EXPECT_TRUE(*published) << published->error().text();
  auto received = peer->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->subject, "org.org-1.compute.cmp-1.presence.7");
  EXPECT_EQ(received->payload, "p");
  EXPECT_EQ(contacts_, 1) << "reconnects are not new connections";
}

TEST_F(ControlConnectionTest, AnExhaustedReconnectBudgetIsLoggedAndEndsTheCommandStream) {
  common::LogCapture logs;
  auto connection = connect({2, [](int) { return 0ms; }});
  ASSERT_TRUE(connection);
  nats_->stop();
  auto ended = run_bounded(rt_, connection->commands().recv());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  // The client's closed event and the subscription's end come from different threads of the client.
  EXPECT_TRUE(eventually([&] {
    return logs.contains("NATS reconnect budget exhausted; the client has given up link=control",
                         kControlTarget);
  }));

  // Publishing on a closed client fails with the client's text.
  auto published =
      run_bounded(rt_, publish_control_message(*connection, "org.org-1.compute.cmp-1.presence.7", "p"));
  ASSERT_TRUE(published);
  ASSERT_FALSE(*published);
  EXPECT_EQ(published->error().kind, ControlErrorKind::kPublishFailed);
  EXPECT_FALSE(published->error().text().empty());
}

TEST_F(ControlConnectionTest, ACallerRacingTheConnectAgainstCancellationStopsWaitingAtOnce) {
  // A server that accepts TCP but never speaks NATS holds an attempt for the whole connect time-out.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  bundle_.nats_servers = {"nats://127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
  auto clock = std::make_shared<runtime::SystemClock>();
  runtime::CancellationToken shutdown;
  auto raced = [](ControlConnectSettings s, CredentialBundle bundle, NatsNonceSigner signer,
                  runtime::CancellationToken token) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = s.clock->deadline_after(60s);
    auto outcome = co_await (connect_control(deadline, std::move(bundle), std::move(signer), std::move(s)) ||
                             token.cancelled());
    // Asio's || flattens the outcome's variant into its own: the token's branch is the monostate.
    co_return std::holds_alternative<std::monostate>(outcome);
  };
  auto handle = runtime::spawn(rt_.executor(), raced(settings(clock), bundle_, signer_for(key_), shutdown));
  silent.non_blocking(true);
  boost::asio::ip::tcp::socket attempt(io);
  ASSERT_TRUE(eventually([&] {
    boost::system::error_code error;
    silent.accept(attempt, error);
    return !error;
  })) << "the attempt never reached the silent server";
  const auto cancelled_at = std::chrono::steady_clock::now();
  shutdown.cancel();
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s)
      << "the 5 s connect time-out held the caller";
  auto won = run_bounded(rt_, handle.join());
  ASSERT_TRUE(won && *won);
  EXPECT_TRUE(**won);
}

}  // namespace
}  // namespace velkor::compute_core::control_test
