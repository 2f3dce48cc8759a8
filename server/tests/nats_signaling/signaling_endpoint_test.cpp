// The signaling endpoint against a real nats-server: the delete handler's requests and replies, the
// handler group's spawn and stop, and the publisher swap that subscribes again on a new connection.

#include "server/session/signaling_endpoint.h"

#include <atomic>

#include <gtest/gtest.h>

#include "nats_signaling/endpoint_request_plane.h"
#include "session_hub/session_rig.h"

namespace velkor::server {
namespace {

namespace st = session_testing;
using namespace std::chrono_literals;

std::vector<std::uint8_t> delete_request(const std::string& session_id) {
  session::v1::SessionDeleteRequest request;
  request.set_session_id(session_id);
  return proto::encode(request);
}

// A payload that does not parse fails the test but does not end it, so the caller still gets a
// string to compare.
std::string acked_session(const st::Published& reply) {
  session::v1::SessionAck ack;
  EXPECT_TRUE(ack.ParseFromArray(reply.payload.data(), static_cast<int>(reply.payload.size())));
  return ack.session_id();
}

// Handlers standing in for create, start and messages: each counts its starts and ends with its token.
struct CountingHandlers {
  // Shared, so the handlers keep the counter alive on their own, and atomic, because they count
  // while the test thread reads.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  SignalingHandlers handlers() const {
    auto count = started;
    // The body reaches count through the lambda object and not through a copy in the coroutine's
    // frame, so that object has to exist still when the coroutine begins to run.
    auto waits = [count](
                     std::shared_ptr<SessionHub>,
                     runtime::CancellationToken cancel) -> boost::asio::awaitable<SignalingHandlerResult> {
      ++*count;
      co_await cancel.cancelled();
      co_return SignalingHandlerResult{};
    };
    // Start handlers take a command sender as well. This adapts the common body to that signature
    // and leaves the sender unused.
    auto start = [waits](std::shared_ptr<SessionHub> hub, runtime::CancellationToken cancel,
                         runtime::Sender<SessionCommand>) {
      return waits(std::move(hub), std::move(cancel));
    };
    // One body serves in three places, so a fully spawned group brings the counter to exactly 3.
    return SignalingHandlers{.create = waits, .start = start, .messages = waits};
  }
};

struct EndpointRig : st::SessionRig {
  // With `requests`, the hub's capture carries its still latch and the endpoint serves its request plane.
  explicit EndpointRig(SignalingHandlers handlers = {}, request_testing::RequestRig* requests = nullptr) {
    // Without requests the base rig's hub stays. The replacement has to happen before the
    // controller is made, because the controller is given the hub that is current at that moment.
    if (requests != nullptr) {
      hub = std::make_shared<SessionHub>(SessionHubParts{
          .shutdown = shutdown,
          .capture = endpoint_testing::request_plane_capture_handles(*requests),
          .request_plane = requests->context,
          .publisher = SignalingPublisher{host, std::string(st::kRigTarget)},
          .clock = clock,
      });
    }
    install_sink();
    controller = std::make_shared<SessionController>(hub, std::move(handlers), runtime.executor());
  }

  // Spawns the handlers and waits until the delete handler's subscription has reached the server.
  void spawn() {
    spawn_signaling_handlers(*controller);
    wait_for_subscriptions();
  }

  // The delete subscription has reached the server once a probe request is answered.
  void wait_for_subscriptions() {
    // The hub has no session "probe", and a delete for an unknown session is acknowledged without
    // changing anything, so this can be repeated at any time, such as after a publisher swap.
    EXPECT_TRUE(
        viewer->wait_until_served("session.probe.delete.compute-1.instance-1", delete_request("probe")));
  }

  std::size_t handler_count() {
    std::lock_guard lock(controller->endpoint()->mu);
    return controller->endpoint()->endpoint ? controller->endpoint()->endpoint->handlers.size() : 0;
  }

  void stop() {
    std::optional<SignalingEndpoint> endpoint;
    {
      std::lock_guard lock(controller->endpoint()->mu);
      // The endpoint is taken out under the lock but stopped after the lock is released, since the
      // stop can wait for handlers for a long time. Taking it out also makes a second call do
      // nothing.
      endpoint = std::exchange(controller->endpoint()->endpoint, std::nullopt);
    }
    if (endpoint) run(stop_signaling_handlers(std::move(*endpoint)));
  }

  std::shared_ptr<SessionController> controller;
};

TEST(SessionDelete, RemovesTheSessionReportsItAndRepliesWithoutAnnouncingTheEnd) {
  EndpointRig rig;
  const auto ann = rig.add_session("s1", "Ann", st::FakeTaskEnd::kOnCancel);
  // Has no user name, which the log is expected to show as 'None'.
  const auto nameless = rig.add_session("s2");
  rig.spawn();

  rig.viewer->send("session.s1.delete.compute-1.instance-1", delete_request("s1"), "reply.1");
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->subject, "reply.1");
  EXPECT_EQ(acked_session(*reply), "s1");
  EXPECT_TRUE(ann.is_cancelled());
  EXPECT_TRUE(rig.logs.contains("user 'Some(\"Ann\")' disconnected", kNatsSignalingLogTarget));

  // Without a reply subject the session goes all the same, and nothing is published.
  rig.viewer->send("session.s2.delete.compute-1.instance-1", delete_request("s2"));
  // With no reply to wait for, the log line is the sign that the delete has been handled.
  EXPECT_TRUE(testing::eventually(
      [&] { return rig.logs.contains("user 'None' disconnected", kNatsSignalingLogTarget); }));
  EXPECT_TRUE(nameless.is_cancelled());
  EXPECT_TRUE(rig.session_ids().empty());
  EXPECT_FALSE(rig.viewer->next_published(300ms)) << "a viewer's delete is not announced";

  const auto events = rig.drain_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, SessionLifecycleKind::kEnded);
    EXPECT_EQ(event.reason, "viewer delete");
    // The event carries no user even for the session that had one. Ann's name appears only in the
    // log line.
    EXPECT_EQ(event.user, std::nullopt);
  }
  EXPECT_EQ(events[0].session_id, "s1");
  EXPECT_EQ(events[1].session_id, "s2");
  rig.stop();
}

TEST(SessionDelete, RequestsThatNameNoSessionOfThisSubjectChangeNothing) {
  EndpointRig rig;
  rig.add_session("s1", "Ann");
  rig.spawn();
  // Throws away what the set-up may have reported, so the check for no events at the end speaks of
  // the three requests alone.
  rig.drain_events();

  struct Case {
    const char* subject;
    std::vector<std::uint8_t> payload;
    bool replied;
    const char* log;
  };
  // The first request names an existing session in its payload but another in its subject, and
  // must not delete it. The second announces five bytes and delivers one. The third asks for a
  // session that is already gone, which counts as done and is acknowledged.
  const std::vector<Case> cases = {
      {"session.other.delete.compute-1.instance-1", delete_request("s1"), false,
       "dropping delete: subject/payload Session identity mismatch on "
       "session.other.delete.compute-1.instance-1"},
      {"session.s1.delete.compute-1.instance-1",
       {0x0a, 0x05, 's'},
       false,
       "Failed to decode session delete request (skipping): "},
      {"session.gone.delete.compute-1.instance-1", delete_request("gone"), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    rig.viewer->send(c.subject, c.payload, "reply.case");
    // An expected reply may take long on a loaded machine and ends the wait as soon as it arrives.
    // Expected silence always costs the full wait, so that one is short.
    const auto reply = rig.viewer->next_reply(c.replied ? 30s : 500ms);
    EXPECT_EQ(reply.has_value(), c.replied);
    if (reply) {
      EXPECT_EQ(acked_session(*reply), "gone");
    }
    if (c.log) {
      EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, c.log));
    }
  }
  EXPECT_EQ(rig.session_ids(), std::vector<std::string>{"s1"});
  EXPECT_TRUE(rig.drain_events().empty());
  EXPECT_FALSE(st::log_has(rig.logs, kNatsSignalingLogTarget, "disconnected"));
  rig.stop();
}

TEST(SignalingReply, AFailedReplyIsLoggedAndLeavesTheHandlerRunning) {
  st::SessionRig rig;
  const SharedNatsConnection closed = request_testing::connect_to(*rig.server);
  // Closes a connection made for this test only. The rig's own connections stay open, and the
  // failure comes from publishing on a closed one.
  natsConnection_Close(closed.get());
  publish_signaling_reply(closed, "reply.1", {1, 2, 3}, "session delete reply");
  EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, "failed to publish the session delete reply: "));
  EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, "; serving the next request"));
}

TEST(SignalingEndpoint, SpawnsOneGroupAndStopsItWithItsToken) {
  CountingHandlers counting;
  EndpointRig rig(counting.handlers());
  rig.spawn();
  // The second spawn must find the group in place and add nothing: a second group would raise the
  // counter of started handlers above 3.
  spawn_signaling_handlers(*rig.controller);
  // create, delete, start, messages; no request plane without a still-frame source.
  EXPECT_EQ(rig.handler_count(), 4u);
  EXPECT_TRUE(testing::eventually([&] { return counting.started->load() == 3; }));
  rig.stop();
  EXPECT_EQ(rig.handler_count(), 0u);
  // The failure messages of a stop all contain these words, as the next test shows, so their
  // absence means that the handlers ended with their token and without an error.
  EXPECT_FALSE(st::log_has(rig.logs, kNatsSignalingLogTarget, "signaling handler"));
  // The delete subject is no longer served.
  rig.viewer->send("session.x.delete.compute-1.instance-1", delete_request("x"), "reply.after");
  EXPECT_FALSE(rig.viewer->next_reply(500ms));
}

TEST(SignalingEndpoint, StopReportsFailedHandlersAndAbortsOnesThatIgnoreTheirToken) {
  // Ends at once with an error, without waiting for its token.
  auto fails = [](std::shared_ptr<SessionHub>,
                  runtime::CancellationToken) -> boost::asio::awaitable<SignalingHandlerResult> {
    co_return common::fail(SignalingErrorKind::kClientFailed, "subscription refused");
  };
  auto throws = [](std::shared_ptr<SessionHub>,
                   runtime::CancellationToken cancel) -> boost::asio::awaitable<SignalingHandlerResult> {
    co_await cancel.cancelled();
    throw std::runtime_error("handler blew up");
  };
  auto stubborn = [](std::shared_ptr<SessionHub>, runtime::CancellationToken,
                     runtime::Sender<SessionCommand>) -> boost::asio::awaitable<SignalingHandlerResult> {
    // Waits on a fresh token that nothing can cancel, so the handler's own token has no effect and
    // only an abort ends it.
    co_await runtime::CancellationToken().cancelled();
    co_return SignalingHandlerResult{};
  };
  EndpointRig rig(SignalingHandlers{.create = fails, .start = stubborn, .messages = throws});
  rig.spawn();
  // The stop blocks its caller, so it runs on another thread while this one moves the clock it
  // waits on.
  auto stopped = std::async(std::launch::async, [&] { rig.stop(); });
  // The stubborn handler is waited for kSignalingHandlerStopBound on the hub's clock. On a loaded
  // machine the real delete handler may still be ending when its own bounded wait begins, so a wait is
  // left at least 200 ms of real time to end by itself before the clock is moved past its bound.
  const auto give_up = std::chrono::steady_clock::now() + st::kRigWait;
  bool asleep_before = false;
  while (stopped.wait_for(200ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    const bool asleep = rig.clock->sleeper_count() > 0;
    // The clock moves only if a sleeper was seen in two polls in a row, which are 200 ms apart.
    // Clearing the flag after each step gives the next bounded wait the same grace.
    if (asleep && asleep_before) {
      rig.clock->advance(kSignalingHandlerStopBound);
      asleep_before = false;
    } else {
      asleep_before = asleep;
    }
  }
  ASSERT_EQ(stopped.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(rig.logs.contains("signaling handler stopped with error: subscription refused",
                                kNatsSignalingLogTarget));
  EXPECT_TRUE(rig.logs.contains("signaling handler did not stop before timeout", kNatsSignalingLogTarget));
  EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, "signaling handler join failed: "));
  EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, "handler blew up"));
}

TEST(SignalingEndpoint, ASubscriptionOnAClosedConnectionEndsTheHandlerWithItsError) {
  EndpointRig rig;
  natsConnection_Close(rig.host.get());
  // Called directly and not through rig.spawn(), which would wait for a probe to be answered, and
  // nothing can be served on the closed connection.
  spawn_signaling_handlers(*rig.controller);
  EXPECT_TRUE(testing::eventually([&] {
    return st::log_has(rig.logs, kNatsSignalingLogTarget, "Failed to subscribe to `session.delete` topic: ");
  }));
  rig.stop();
  EXPECT_TRUE(st::log_has(rig.logs, kNatsSignalingLogTarget, "signaling handler stopped with error: "));
}

TEST(SignalingEndpoint, PublisherSwapSubscribesAgainOnTheNewConnection) {
  EndpointRig rig;
  rig.add_session("s1");
  rig.spawn();
  const SharedNatsConnection renewed = request_testing::connect_to(*rig.server);
  rig.run(
      swap_signaling_publisher(*rig.controller, SignalingPublisher{renewed, std::string(st::kRigTarget)}));
  // The old connection goes away, as after a credential renewal.
  natsConnection_Close(rig.host.get());
  // The old connection is closed by now, so an answer to this probe can only come from a
  // subscription made on the new one.
  rig.wait_for_subscriptions();
  EXPECT_EQ(rig.hub->publisher_snapshot().client, renewed);

  rig.viewer->send("session.s1.delete.compute-1.instance-1", delete_request("s1"), "reply.swap");
  const auto reply = rig.viewer->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(acked_session(*reply), "s1");
  // Host-side announcements go out on the new connection too.
  rig.add_session("s2");
  rig.run(
      rig.hub->announce_session_end("s2", "ended by the person at the host", SessionEndCode::kHostRequest));
  const auto ended = rig.viewer->next_published();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->subject, "session.s2.ended.compute-1.instance-1");
  rig.stop();
}

TEST(SignalingEndpoint, ServesTheRequestPlaneAndMovesItToTheNewConnectionOnASwap) {
  // Declared before the rig so that it is destroyed after it, because the rig's hub is built from
  // its context and capture handles.
  request_testing::RequestRig requests;
  endpoint_testing::serve_request_plane_desktop(requests);
  EndpointRig rig({}, &requests);
  rig.spawn();
  // delete and the request-plane listener (create, start and messages are not given here).
  EXPECT_EQ(rig.handler_count(), 2u);
  endpoint_testing::wait_for_request_listener(rig.logs, 1, rig.host.get());
  // Has its own connection to the server, so the swap and the closing of the old connection do not
  // touch the requesting side.
  request_testing::Requester requester(*rig.server);
  endpoint_testing::expect_act_served(requester, "request-reply.before-swap");

  const SharedNatsConnection renewed = request_testing::connect_to(*rig.server);
  rig.run(
      swap_signaling_publisher(*rig.controller, SignalingPublisher{renewed, std::string(st::kRigTarget)}));
  // Closed before the second round of requests, so whatever is served from here on must have come
  // through the new connection.
  natsConnection_Close(rig.host.get());
  endpoint_testing::wait_for_request_listener(rig.logs, 2, renewed.get());
  endpoint_testing::expect_screenshot_served(requester, "request-reply.after-swap");
  endpoint_testing::expect_act_served(requester, "request-reply.after-swap");
  rig.stop();
  // Covers the swap as well as the stop: neither the handlers left behind on the old connection
  // nor the new ones may end with an error or a timeout.
  EXPECT_FALSE(st::log_has(rig.logs, kNatsSignalingLogTarget, "signaling handler"));
}

}  // namespace
}  // namespace velkor::server
