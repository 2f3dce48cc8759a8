/*
 * Runs a request loop over one NATS subject: it subscribes, awaits a caller-supplied step for each
 * message, and closes the subscription on cancellation or when the stream ends. The overload
 * taking a topic name only builds log-on-failure notices and delegates to the general one. Two
 * standalone helpers publish a reply, logging a failure instead of returning it, and check that a
 * subject names the expected session and kind.
 */
#include "server/signaling_handler/signaling_handler.h"

#include <utility>

#include "common/log.h"
#include "runtime/select.h"
#include "server/log_targets.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> signaling_handler_log() {
  return common::logger(kNatsSignalingLogTarget);
}

enum class SignalingTurn { kMessage, kShutdown, kEnded };

// The handler owns a copy of the topic, so it stays usable after the viewed characters are gone.
// `made` stays empty, which the serving coroutine tests for before calling it.
SignalingSubscribeNotices session_topic_notices(std::string_view topic) {
  return SignalingSubscribeNotices{
      .refused =
          [topic = std::string(topic)](const std::string& error) {
            signaling_handler_log()->error("Failed to subscribe to `{}` topic: {}", topic, error);
          },
      .made = {},
  };
}

}  // namespace

boost::asio::awaitable<SignalingHandlerResult> serve_signaling_subject(const SharedNatsConnection& client,
                                                                       std::string subject,
                                                                       SignalingSubscribeNotices notices,
                                                                       runtime::CancellationToken cancel,
                                                                       SignalingMessageStep step) {
  auto subscription = SignalingSubscription::subscribe(client, subject);
  if (!subscription) {
    // The notice has to run before the next line moves the error out.
    if (notices.refused) notices.refused(subscription.error().text());
    co_return std::unexpected(std::move(subscription.error()));
  }
  if (notices.made) notices.made();
  auto& messages = (*subscription)->messages();
  for (;;) {
    SignalingTurn turn = SignalingTurn::kEnded;
    // Declared outside the block so that the select and its handlers are destroyed before the step
    // runs on the message.
    std::optional<SignalingMessage> taken;
    {
      auto on_shutdown = [&turn] { turn = SignalingTurn::kShutdown; };
      auto on_message = [&turn, &taken](std::optional<SignalingMessage> message) {
        turn = message ? SignalingTurn::kMessage : SignalingTurn::kEnded;
        taken = std::move(message);
      };
      runtime::Select select;
      select.on(runtime::branch::cancelled(cancel), on_shutdown)
          .on(runtime::branch::recv(messages), on_message);
      co_await select.run();
    }
    // Cancellation and an ended stream both leave here and count as success; only a refused
    // subscription returns an error. A cancel that arrives during a step is noticed once that step
    // has finished.
    if (turn != SignalingTurn::kMessage) break;
    co_await step(std::move(*taken));
  }
  // Waits for the subscription's completion callback before destroying the handle. If a step
  // throws, this is skipped and the subscription's destructor cleans up instead.
  co_await (*subscription)->close();
  co_return SignalingHandlerResult{};
}

boost::asio::awaitable<SignalingHandlerResult> serve_signaling_subject(const SharedNatsConnection& client,
                                                                       std::string subject,
                                                                       std::string_view topic,
                                                                       runtime::CancellationToken cancel,
                                                                       SignalingMessageStep step) {
  SignalingSubscribeNotices notices = session_topic_notices(topic);
  co_return co_await serve_signaling_subject(client, std::move(subject), std::move(notices),
                                             std::move(cancel), std::move(step));
}

void publish_signaling_reply(const SharedNatsConnection& client, const std::string& reply_subject,
                             const std::vector<std::uint8_t>& payload, std::string_view what) {
  if (auto sent = publish_signaling(client, reply_subject, payload); !sent) {
    signaling_handler_log()->error("failed to publish the {}: {}; serving the next request", what,
                                   sent.error().text());
  }
}

// Splits on dots and compares the first three tokens: "session.a1.offer.x" passes for session "a1"
// and kind "offer", while "session.a1.offer" fails for having only three. Tokens from the fourth
// on are not compared.
bool check_subject_identity(std::string_view subject, std::string_view session_id, std::string_view kind) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t dot = subject.find('.', start);
    tokens.push_back(
        subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const bool agree =
      tokens.size() >= 4 && tokens[0] == "session" && tokens[1] == session_id && tokens[2] == kind;
  if (!agree)
    signaling_handler_log()->warn("dropping {}: subject/payload Session identity mismatch on {}", kind,
                                  subject);
  return agree;
}

}  // namespace velkor::server
