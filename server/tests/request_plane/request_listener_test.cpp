// The request plane's NATS listener against a real nats-server: which messages are answered, where the
// replies go, the limit on requests in flight, and replies that outlive the listener.

#include "request_plane/request_nats.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::server {
namespace {

namespace rt = request_testing;
namespace pb = remote_desktop::v1;
using rt::ListenerRig;
using rt::RequestRig;

void answer_reads_with(RequestRig& rig, std::string text) {
  rig.on_clipboard([text](ClipboardCommand command) {
    if (auto* read = std::get_if<ClipboardCommand::Read>(&command.command)) {
      (void)read->answer.send(ClipboardReadAnswer::of_text(text));
    }
  });
}

TEST(RequestListener, AnswersOnRequestReplySubjectsOnlyAndDropsTheRest) {
  RequestRig rig;
  answer_reads_with(rig, "from the host");
  ListenerRig nats(rig);
  auto& requester = *nats.requester;

  // Refused without an answer: an ordinary inbox, and no reply subject at all.
  requester.send(proto::encode(rt::clipboard_request(100)), "_INBOX.abc");
  requester.send(proto::encode(rt::clipboard_request(100)), "");
  EXPECT_TRUE(testing::eventually([&] {
    return nats.logs.contains("request-plane reply subject `_INBOX.abc` is outside `request-reply.`",
                              kNatsSignalingLogTarget) &&
           nats.logs.contains("request-plane message arrived with no reply subject", kNatsSignalingLogTarget);
  }));

  // A request is answered on its own reply subject; a malformed one with its error.
  const auto read = requester.ask(rt::clipboard_request(100), "request-reply.c1.r1");
  EXPECT_EQ(read.clipboard_read().text(), "from the host");
  EXPECT_EQ(read.request_id(), "rq");
  const auto malformed = requester.ask(rt::envelope_v2(), "request-reply.c1.r2");
  EXPECT_EQ(rt::error_of(malformed), "invalid_request: no verb set");
  EXPECT_FALSE(requester.next_inbox_reply(std::chrono::milliseconds(0)).has_value());
}

TEST(RequestListener, SixteenRequestsRunAtOnceAndTheyStillAnswerAfterTheListenerStops) {
  RequestRig rig;
  rig.keep_clipboard();
  ListenerRig nats(rig);
  auto& requester = *nats.requester;
  for (std::size_t i = 0; i < kMaxRequestsInFlight; ++i) {
    requester.send(proto::encode(rt::clipboard_request(100)), "request-reply.held." + std::to_string(i));
  }
  EXPECT_TRUE(testing::eventually([&] { return rig.clock->sleeper_count() == kMaxRequestsInFlight; }));
  // The seventeenth is refused at once.
  const auto busy = requester.ask(rt::clipboard_request(100), "request-reply.busy");
  EXPECT_EQ(rt::error_of(busy), "internal_error: the request plane is already serving 16 requests");

  ASSERT_TRUE(nats.stop().has_value());
  // The held requests give up on the clipboard and still publish their replies.
  rig.clock->advance(kClipboardAnswerWait);
  for (std::size_t i = 0; i < kMaxRequestsInFlight; ++i) {
    const auto reply = requester.next_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->first.starts_with("request-reply.held.")) << reply->first;
    EXPECT_EQ(rt::error_of(reply->second), "clipboard_unavailable: the clipboard did not answer");
  }
  EXPECT_EQ(rig.context->admission->in_flight(), 0u);
}

TEST(RequestListener, ASubscriptionFailureEndsTheListenerWithItsError) {
  RequestRig rig;
  auto server = testing::NatsServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  common::LogCapture logs;
  auto listener = capture_test::start_on_strand(
      rig.executor(), run_request_listener(rt::connect_to(**server), "bad target", {}, rig.context));
  ASSERT_EQ(listener.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto ended = listener.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(logs.contains("failed to subscribe to `request.bad target`: " + ended.error().text(),
                            kNatsSignalingLogTarget));
}

}  // namespace
}  // namespace velkor::server
