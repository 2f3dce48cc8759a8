#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "connection/bounded_wait.h"
#include "connection/track_writers.h"
#include "connection/viewer_commands.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "server/connection/viewer_connection.h"
#include "server_log.h"

namespace velkor::server {

namespace {

std::string join_failure_text(const runtime::JoinError& error) {
  if (error.kind == runtime::JoinErrorKind::kAborted) return "task was cancelled";
  return fmt::format("task panicked: {}", error.message);
}

// Runs a child given as a callable; the coroutine owns its copy of the callable, which its body may
// refer to, for as long as it runs.
template <class Start, class... Args>
boost::asio::awaitable<ConnectionTaskResult> run_child(Start start, Args... args) {
  co_return co_await start(std::move(args)...);
}

// Starts the children in their fixed order, nothing awaited in between: video writer, audio writer,
// cursor channel, display channel and, with the clipboard capability, the clipboard channel.
std::vector<ConnectionTask> spawn_children(const ViewerConnection& c,
                                           const boost::asio::any_io_executor& executor) {
  std::vector<ConnectionTask> children;
  children.push_back(
      runtime::spawn(executor, write_video_track(c.video_track, c.video_sender, c.video_ssrc, c.connected,
                                                 c.peer_state, c.cancel, c.video_frames, c.viewer_count)));
  children.push_back(
      runtime::spawn(executor, write_audio_track(c.audio_track, c.audio_sender, c.audio_ssrc, c.connected,
                                                 c.peer_state, c.cancel, c.audio_frames)));
  children.push_back(
      runtime::spawn(executor, run_child(c.children.cursor, c.connected, c.peer_connection, c.peer_state,
                                         c.cancel, c.cursor_updates, c.cursor_requests)));
  children.push_back(runtime::spawn(
      executor, run_child(c.children.display, c.connected, c.peer_connection, c.display_state, c.cancel)));
  if (c.clipboard_allowed) {
    children.push_back(runtime::spawn(
        executor, run_child(c.children.clipboard, c.connected, c.cancel, c.clipboard_updates,
                            c.peer_connection, c.clipboard_commands, c.peer_state, c.input_allowed)));
  } else {
    connection_log()->info(
        "clipboard channel not created: session capability grant does not include clipboard");
  }
  return children;
}

using JoinResult = std::expected<ConnectionTaskResult, runtime::JoinError>;

// A task of the join list, with the watch on its end when one was started before teardown.
struct Joinable {
  ConnectionTask task;
  std::optional<runtime::OneshotReceiver<JoinResult>> ended;
};

Joinable joinable(ConnectionTask task,
                  std::optional<runtime::OneshotReceiver<JoinResult>> ended = std::nullopt) {
  return Joinable{std::move(task), std::move(ended)};
}

runtime::OneshotReceiver<JoinResult> watch_end(const boost::asio::any_io_executor& executor,
                                               ConnectionTask& task) {
  return start_operation(executor, task.join()).result;
}

JoinResult result_lost() {
  return std::unexpected(runtime::JoinError{runtime::JoinErrorKind::kPanicked, "task result lost"});
}

// Joins one task within its bound, logging how it ended; one that outlives the bound is aborted and
// awaited, silently.
boost::asio::awaitable<void> join_child(Joinable& joinable, runtime::Clock& clock,
                                        const boost::asio::any_io_executor& executor) {
  if (!joinable.ended) joinable.ended.emplace(watch_end(executor, joinable.task));
  auto ended = co_await receive_within(*joinable.ended, clock, kChildJoinBound);
  if (!ended) {
    joinable.task.abort();
    (void)co_await joinable.ended->recv();
    co_return;
  }
  if (!*ended) {
    connection_log()->error("connection child task join failed: {}", join_failure_text(ended->error()));
  } else if (!**ended) {
    connection_log()->error("connection child task exited with error: {}", (**ended).error().text());
  }
}

}  // namespace

boost::asio::awaitable<void> run_connection(ViewerConnection connection) {
  auto& c = connection;
  const auto clock = c.clock ? c.clock : std::make_shared<runtime::SystemClock>();
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<Joinable> joins;
  for (auto& reader : c.rtcp_tasks) joins.push_back(joinable(std::move(reader)));
  auto children = spawn_children(c, executor);

  // The signaling task's end is watched without being lost when cancellation is seen first: its
  // join then goes on in the teardown.
  auto signaling_ended = watch_end(executor, c.signaling_task);
  bool cancelled = false;
  std::optional<JoinResult> signaling_end;
  runtime::Select select;
  select.on(runtime::branch::cancelled(c.cancel), [&] { cancelled = true; })
      .on(runtime::branch::recv(signaling_ended),
          [&](std::expected<JoinResult, runtime::OneshotError> ended) {
            signaling_end.emplace(ended ? std::move(*ended) : result_lost());
          });
  co_await select.run();
  if (cancelled) {
    joins.push_back(joinable(std::move(c.signaling_task), std::move(signaling_ended)));
  } else {
    if (!*signaling_end) {
      connection_log()->error("connection receiver task join failed: {}",
                              join_failure_text(signaling_end->error()));
    } else if (!**signaling_end) {
      connection_log()->error("connection receiver task exited with error: {}",
                              (**signaling_end).error().text());
    }
    c.cancel.cancel();
  }

  auto closing = c.peer_connection->close();
  (void)co_await within(*clock, kPeerCloseBound, std::move(closing));
  for (auto& child : children) joins.push_back(joinable(std::move(child)));
  for (auto& entry : joins) co_await join_child(entry, *clock, executor);

  auto announcing = c.session_commands.send(connection_closed(c.session_id));
  // A closed or persistently full controller channel drops the notice: the session side sweeps
  // connections that are gone.
  (void)co_await within(*clock, kConnectionClosedSendBound, std::move(announcing));
}

}  // namespace velkor::server
