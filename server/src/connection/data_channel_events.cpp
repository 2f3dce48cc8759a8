/*
 * Turns the events of a WebRTC data channel into log lines and handler calls, and holds the waits
 * and the opener that channel coroutines share. One loop takes events one by one and awaits the
 * handler before asking for the next, so they are handled in order. The state watcher runs that
 * loop detached on an executor; the open watcher builds on the state watcher, with a handler that
 * turns an open into a signal on a one-slot channel.
 */
#include <string>
#include <utility>

#include "common/log.h"
#include "connection/connection_channels.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "server_log.h"

namespace velkor::server {
namespace {

// How the open and close lines name a channel. A channel the host announces in band may get its
// identifier only once the association is up, so an identifier missing at the start is asked again.
class ChannelName {
 public:
  ChannelName(const webrtc::DataChannel& channel, std::optional<std::string> name)
      : channel_(channel), text_(std::move(name)) {
    if (!text_) remember_id();
  }
  const std::string& text() {
    if (!text_) remember_id();
    return text_ ? *text_ : unknown_;
  }

 private:
  void remember_id() {
    if (const auto id = channel_.id()) text_ = std::to_string(*id);
  }
  // Held by reference: the shared pointer in follow_data_channel's coroutine frame outlives this
  // local object.
  const webrtc::DataChannel& channel_;
  std::optional<std::string> text_;
  // A member, because text() returns a reference that has to outlast the call.
  const std::string unknown_ = "?";
};

// The open watcher's handler: the first open leaves one wake-up on the channel, kept for a later wait.
boost::asio::awaitable<void> signal_open(runtime::Sender<std::monostate> opened,
                                         webrtc::DataChannelEvent event) {
  if (event.kind == webrtc::DataChannelEvent::Kind::Open) (void)opened.try_send(std::monostate{});
  co_return;
}

}  // namespace

namespace channel_detail {

boost::asio::awaitable<bool> wait_for_flag(runtime::WatchReceiver<bool>& flag,
                                           runtime::CancellationToken token) {
  enum class Outcome { kWaiting, kChanged, kGone };
  Outcome outcome = Outcome::kWaiting;
  const auto on_cancelled = [&] { outcome = Outcome::kGone; };
  // A false from this branch ends the wait just as a cancellation does; the caller gets false for
  // both.
  const auto on_changed = [&](bool changed) { outcome = changed ? Outcome::kChanged : Outcome::kGone; };
  for (;;) {
    // Tested before the first wait, so a flag that is already true returns without needing a
    // change. A change that leaves it false comes back here and waits again.
    if (flag.borrow_and_update()) co_return true;
    runtime::Select select;
    select.on(runtime::branch::cancelled(token), on_cancelled).on(runtime::branch::changed(flag), on_changed);
    co_await select.run();
    if (outcome == Outcome::kGone) co_return false;
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<webrtc::DataChannel>, ConnectionError>>
open_host_channel(webrtc::PeerConnection& peer_connection, std::string label) {
  webrtc::DataChannelOptions options;
  co_return co_await peer_connection.create_data_channel(std::move(label), std::move(options));
}

boost::asio::awaitable<void> follow_data_channel(std::shared_ptr<webrtc::DataChannel> channel,
                                                 runtime::CancellationToken token, DataChannelHandler handler,
                                                 std::optional<std::string> name) {
  ChannelName channel_name(*channel, std::move(name));
  bool ended = false;
  std::optional<webrtc::DataChannelEvent> event;
  const auto on_cancelled = [&] { ended = true; };
  const auto next_event = [&channel] { return channel->next_event(); };
  const auto on_event = [&](std::optional<webrtc::DataChannelEvent> taken) {
    ended = !taken;
    event = std::move(taken);
  };
  while (!ended) {
    {
      runtime::Select select;
      select.on(runtime::branch::cancelled(token), on_cancelled)
          .on(runtime::branch::completes(next_event), on_event);
      co_await select.run();
    }
    // Has to precede the dereference below: after a cancellation or the end of the events, `event`
    // is empty.
    if (ended) break;
    auto taken = std::move(*event);
    event.reset();
    switch (taken.kind) {
      case webrtc::DataChannelEvent::Kind::Close:
        connection_log()->info("data channel {} is closed", channel_name.text());
        // The handler is not told of the close. Leaving the loop ends the coroutine, which
        // destroys the handler and whatever it captured.
        ended = true;
        break;
      case webrtc::DataChannelEvent::Kind::Open:
        connection_log()->info("data channel {} is open", channel_name.text());
        // A cancellation that fires while the handler runs is noticed only at the next select.
        co_await handler(std::move(taken));
        break;
      case webrtc::DataChannelEvent::Kind::Message:
      case webrtc::DataChannelEvent::Kind::Other:
        co_await handler(std::move(taken));
        break;
    }
  }
}

}  // namespace channel_detail

void watch_data_channel_state(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<webrtc::DataChannel> channel, runtime::CancellationToken token,
                              DataChannelHandler handler) {
  runtime::spawn_detached(executor, channel_detail::follow_data_channel(std::move(channel), std::move(token),
                                                                        std::move(handler), std::nullopt));
}

runtime::Receiver<std::monostate> watch_data_channel_open(const boost::asio::any_io_executor& executor,
                                                          std::shared_ptr<webrtc::DataChannel> channel,
                                                          runtime::CancellationToken token) {
  // One slot holds the one wake-up; a further open that finds it still full is ignored, because
  // try_send does not wait.
  auto [opened_tx, opened_rx] = runtime::make_channel<std::monostate>(1);
  DataChannelHandler handler = [opened = std::move(opened_tx)](webrtc::DataChannelEvent event) {
    // The coroutine gets its own copy of the sender, so it does not depend on the lambda staying
    // alive.
    return signal_open(opened, std::move(event));
  };
  watch_data_channel_state(executor, std::move(channel), std::move(token), std::move(handler));
  return std::move(opened_rx);
}

}  // namespace velkor::server
