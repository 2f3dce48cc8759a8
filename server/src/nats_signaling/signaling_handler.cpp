/*
 * Runs a subscription on one subject as a loop: each message goes to the caller's step, and the
 * loop waits for that step before it takes the next. Cancellation or the end of the message
 * channel leaves the loop, and the subscription is then closed. Beside it stand two helpers for
 * message steps, one publishing a reply and one checking that a subject and its payload name the
 * same session.
 */
#include "server/nats_signaling/signaling_handler.h"

#include <utility>

#include "common/log.h"
#include "runtime/select.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return common::logger(kNatsSignalingLogTarget);
}

// How one wait of the loop ended. Both kShutdown and kEnded stop it, and the caller gets the same
// successful result for either.
enum class Turn { kMessage, kShutdown, kEnded };

}  // namespace

boost::asio::awaitable<SignalingHandlerResult> serve_signaling_subject(const SharedNatsConnection& client,
                                                                       std::string subject,
                                                                       std::string_view topic,
                                                                       runtime::CancellationToken cancel,
                                                                       SignalingMessageStep step) {
  auto subscription = SignalingSubscription::subscribe(client, subject);
  if (!subscription) {
    log()->error("Failed to subscribe to `{}` topic: {}", topic, subscription.error());
    co_return std::unexpected(std::move(subscription.error()));
  }
  auto& messages = (*subscription)->messages();
  for (;;) {
    Turn turn = Turn::kEnded;
    std::optional<SignalingMessage> taken;
    {
      auto on_shutdown = [&turn] { turn = Turn::kShutdown; };
      auto on_message = [&turn, &taken](std::optional<SignalingMessage> message) {
        turn = message ? Turn::kMessage : Turn::kEnded;
        taken = std::move(message);
      };
      runtime::Select select;
      select.on(runtime::branch::cancelled(cancel), on_shutdown).on(runtime::branch::recv(messages), on_message);
      co_await select.run();
    }
    if (turn != Turn::kMessage) break;
    // One message at a time: while a step runs, neither the next message nor a cancellation is
    // looked at here.
    co_await step(std::move(*taken));
  }
  co_await (*subscription)->close();
  co_return SignalingHandlerResult{};
}

void publish_signaling_reply(const SharedNatsConnection& client, const std::string& reply_subject,
                             const std::vector<std::uint8_t>& payload, std::string_view what) {
  if (auto sent = publish_signaling(client, reply_subject, payload); !sent) {
    log()->error("failed to publish the {}: {}; serving the next request", what, sent.error());
  }
}

// With session id `s1` and kind `offer`, `session.s1.offer.x` passes, while `session.s1.offer` has
// three tokens and is dropped. Tokens after the third are counted but not compared.
bool check_subject_identity(std::string_view subject, std::string_view session_id, std::string_view kind) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t dot = subject.find('.', start);
    tokens.push_back(subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const bool agree =
      tokens.size() >= 4 && tokens[0] == "session" && tokens[1] == session_id && tokens[2] == kind;
  if (!agree) log()->warn("dropping {}: subject/payload Session identity mismatch on {}", kind, subject);
  return agree;
}

}  // namespace velkor::server
