/*
 * Starts and stops the group of handler tasks that serve signaling for a controller. The group
 * lives in the controller's endpoint slot, whose mutex guards it; a filled slot means that
 * handlers were spawned and not yet taken for stopping. To change publishers, the group is taken
 * out and stopped, the hub's publisher is replaced, and a new group is spawned.
 */
#include "server/session/signaling_endpoint.h"

#include <cstdlib>
#include <utility>

#include "common/log.h"
#include "connection/bounded_wait.h"
#include "runtime/spawn.h"
#include "server/nats_signaling/session_delete.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> signaling_endpoint_log() {
  return common::logger(kNatsSignalingLogTarget);
}

// A handler slot that was left empty serves nothing; it is not spawned.
template <class Handler, class... Args>
void spawn_handler(std::vector<runtime::JoinHandle<SignalingHandlerResult>>& handlers,
                   const boost::asio::any_io_executor& executor, const Handler& handler, Args... args) {
  if (handler) handlers.push_back(runtime::spawn(executor, handler(std::move(args)...)));
}

boost::asio::awaitable<SignalingHandlerResult> serve_request_plane(std::shared_ptr<SessionHub> hub,
                                                                   runtime::CancellationToken cancel) {
  const SignalingPublisher publisher = hub->publisher_snapshot();
  auto context = hub->request_plane;
  // The hub reference is dropped before the long await, so a running listener does not keep the
  // hub alive.
  hub.reset();
  co_return co_await run_request_listener(publisher.client, publisher.target, std::move(cancel),
                                          std::move(context));
}

}  // namespace

// The mutex is held from the check to the final emplace, so concurrent calls cannot both spawn a
// group. Calling it with a filled slot does nothing.
void spawn_signaling_handlers(const SessionController& controller) {
  const auto& slot = controller.endpoint();
  std::lock_guard lock(slot->mu);
  if (slot->endpoint) return;
  const auto& hub = controller.hub();
  const auto& executor = controller.executor();
  const auto& given = controller.handlers();
  // Cancelling the child token stops this group alone, while the hub's own shutdown still reaches
  // it.
  SignalingEndpoint endpoint{.handlers = {}, .cancel = hub->shutdown.child_token(), .clock = hub->clock};
  auto& handlers = endpoint.handlers;
  spawn_handler(handlers, executor, given.create, hub, endpoint.cancel);
  spawn_handler(handlers, executor, SignalingHandler(handle_session_delete), hub, endpoint.cancel);
  spawn_handler(handlers, executor, given.start, hub, endpoint.cancel, controller.commands());
  spawn_handler(handlers, executor, given.messages, hub, endpoint.cancel);
  if (hub->capture.still_latch && hub->request_plane) {
    spawn_handler(handlers, executor, SignalingHandler(serve_request_plane), hub, endpoint.cancel);
  }
  slot->endpoint.emplace(std::move(endpoint));
}

// One cancel reaches all handlers, then each is joined with its own bound, so they stop side by
// side and one that overruns does not keep the rest from being joined.
boost::asio::awaitable<void> stop_signaling_handlers(SignalingEndpoint endpoint) {
  endpoint.cancel.cancel();
  auto overdue = [] { signaling_endpoint_log()->error("signaling handler did not stop before timeout"); };
  for (auto& handler : endpoint.handlers) {
    auto ended = co_await join_within(handler, *endpoint.clock, kSignalingHandlerStopBound, overdue);
    // The result has three layers: empty when the bound passed, which `overdue` has logged; a join
    // error, logged only for a panic; and the handler's own result.
    if (!ended) continue;
    if (!*ended) {
      if (ended->error().kind == runtime::JoinErrorKind::kPanicked) {
        signaling_endpoint_log()->error("signaling handler join failed: {}", ended->error().message);
      }
    } else if (!**ended) {
      signaling_endpoint_log()->error("signaling handler stopped with error: {}", (**ended).error().text());
    }
  }
}

boost::asio::awaitable<void> swap_signaling_publisher(const SessionController& controller,
                                                      SignalingPublisher publisher) {
  std::optional<SignalingEndpoint> endpoint;
  {
    // The mutex is released before the stop is awaited, since waiting for handlers can take long.
    std::lock_guard lock(controller.endpoint()->mu);
    endpoint = std::exchange(controller.endpoint()->endpoint, std::nullopt);
  }
  if (endpoint) co_await stop_signaling_handlers(std::move(*endpoint));
  // Handlers such as serve_request_plane read the publisher once at their start, so the
  // replacement has to come before the respawn.
  controller.hub()->replace_publisher(std::move(publisher));
  spawn_signaling_handlers(controller);
}

}  // namespace velkor::server
