/*
 * Listens on a target's request subject and answers each admitted request from a detached task of
 * its own, so a slow request does not hold up the subscription loop. The dispatch step checks the
 * reply subject, takes a place in the shared admission count and moves that place into the task,
 * which gives it back when it ends. With no place free, the request gets a busy reply at once and
 * no task starts.
 */
#include "server/request_plane/request_listener.h"

#include "common/log.h"
#include "proto/encode.h"
#include "runtime/spawn.h"
#include "server/signaling_handler/signaling_handler.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> request_listener_log() {
  return common::logger(kNatsSignalingLogTarget);
}

void publish_request_reply(const SharedNatsConnection& connection, const std::string& reply_subject,
                           const remote_desktop::v1::RequestReply& reply) {
  if (auto sent = publish_signaling(connection, reply_subject, proto::encode(reply)); !sent) {
    request_listener_log()->error("failed to publish request-plane reply: {}", sent.error().text());
  }
}

// A negative limit becomes 0 before the cast; cast directly, -1 would turn into the largest 64-bit
// number and the replies would have no real cap.
std::uint64_t request_max_payload_of(natsConnection* connection) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(natsConnection_GetMaxPayload(connection), 0));
}

// Checks one message's reply subject and, while a place is free, starts its serving task, detached:
// the task answers its request even after this listener has ended.
boost::asio::awaitable<void> dispatch_request(boost::asio::any_io_executor executor,
                                              SharedNatsConnection connection,
                                              std::shared_ptr<const RequestPlaneContext> context,
                                              RequestMessage message) {
  if (!message.reply_subject) {
    request_listener_log()->warn("request-plane message arrived with no reply subject");
    co_return;
  }
  std::string reply_subject = std::move(*message.reply_subject);
  // The sender chooses the reply subject, so a request naming one outside the prefix is dropped
  // without any reply: there is no permitted subject to answer on.
  if (!reply_subject.starts_with(kRequestReplyPrefix)) {
    request_listener_log()->warn("request-plane reply subject `{}` is outside `{}`", reply_subject,
                                 kRequestReplyPrefix);
    co_return;
  }
  // Admission does not wait for a place. Waiting here would stall the subscription loop, which
  // runs this step to its end before the next message.
  auto place = RequestAdmission::try_admit(context->admission);
  if (!place) {
    request_listener_log()->warn("request plane is serving {} requests; refusing one", kMaxRequestsInFlight);
    // The payload is still intact here, and the busy reply reads the request id from it so that
    // the client can match the refusal to its request.
    publish_request_reply(connection, reply_subject, busy_reply(message.payload));
    co_return;
  }
  runtime::spawn_detached(executor, serve_request(std::move(message), std::move(reply_subject), connection,
                                                  context, std::move(*place)));
}

// The step is called once per message, so it copies its captures into each call. The coroutine
// takes them by value and does not depend on the lambda staying alive.
SignalingMessageStep request_dispatch_step(boost::asio::any_io_executor executor,
                                           SharedNatsConnection connection,
                                           std::shared_ptr<const RequestPlaneContext> context) {
  return [executor = std::move(executor), connection = std::move(connection),
          context = std::move(context)](SignalingMessage message) {
    return dispatch_request(executor, connection, context, std::move(message));
  };
}

SignalingSubscribeNotices request_listener_notices(const std::string& subject) {
  return SignalingSubscribeNotices{
      .refused =
          [subject](const std::string& error) {
            request_listener_log()->error("failed to subscribe to `{}`: {}", subject, error);
          },
      .made = [subject] { request_listener_log()->info("request plane listening on {}", subject); },
  };
}

}  // namespace

std::string request_subject(std::string_view target) {
  return "request." + std::string(target);
}

// All parameters are taken by value because the task is detached and its frame is their only sure
// owner. The place stays in that frame until the reply has been published, so a request counts as
// in flight through its publish, and an exception gives the place back too.
boost::asio::awaitable<void> serve_request(RequestMessage message, std::string reply_subject,
                                           SharedNatsConnection connection,
                                           std::shared_ptr<const RequestPlaneContext> context,
                                           RequestAdmission::Place place) {
  // The connection's limit, read per request: a reconnect may land on a server with another one.
  const std::uint64_t max_payload = request_max_payload_of(connection.get());
  auto reply = co_await handle_request(std::move(context), std::move(message.payload), max_payload);
  publish_request_reply(connection, reply_subject, reply);
  (void)place;
}

boost::asio::awaitable<std::expected<void, SignalingError>> run_request_listener(
    SharedNatsConnection connection, std::string target, runtime::CancellationToken shutdown,
    std::shared_ptr<const RequestPlaneContext> context) {
  std::string subject = request_subject(target);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Built before the subject is moved into the call below; the notices keep their own copies of
  // it.
  SignalingSubscribeNotices notices = request_listener_notices(subject);
  SignalingMessageStep step = request_dispatch_step(executor, connection, std::move(context));
  co_return co_await serve_signaling_subject(connection, std::move(subject), std::move(notices),
                                             std::move(shutdown), std::move(step));
}

}  // namespace velkor::server
