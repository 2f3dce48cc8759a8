/*
 * Sends the display state as JSON text to the viewer over a channel the host opens once ICE is
 * connected. One loop waits for cancellation, the channel's open and state changes, and writes
 * only after the open. A cancelled wait counts as success; failing to create the channel is the
 * error returned.
 */
#include <string>
#include <utility>

#include "common/log.h"
#include "connection/connection_channels.h"
#include "runtime/select.h"
#include "server_log.h"

namespace velkor::server {

boost::asio::awaitable<std::expected<void, ConnectionError>> run_display_channel(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<std::optional<DisplayState>> display_state, runtime::CancellationToken token) {
  if (!co_await channel_detail::wait_for_flag(ice_connected, token))
    co_return std::expected<void, ConnectionError>{};
  auto created = co_await channel_detail::open_host_channel(*peer_connection, "display");
  if (!created) {
    std::expected<void, ConnectionError> failed = std::unexpected(std::move(created.error()));
    co_return failed;
  }
  const auto channel = std::move(*created);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto opened = watch_data_channel_open(executor, channel, token);

  bool is_open = false;
  // Until the open arrives, or the watcher ends without one.
  bool awaiting_open = true;
  bool running = true;
  const auto on_cancelled = [&] { running = false; };
  const auto on_opened = [&](std::optional<std::monostate> signal) {
    // Cleared whatever the result, so the finished receiver is not selected again.
    awaiting_open = false;
    is_open = signal.has_value();
  };
  const auto on_state = [&](bool changed) { running = changed; };
  while (running) {
    {
      runtime::Select select;
      select.on(runtime::branch::cancelled(token), on_cancelled);
      if (awaiting_open) select.on(runtime::branch::recv(opened), on_opened);
      select.on(runtime::branch::changed(display_state), on_state);
      co_await select.run();
    }
    if (!running) break;
    // Reached after the open as well as after a change, so the current state goes out as soon as
    // the channel opens. If two states arrive before the open, both are skipped then and the later
    // one is sent at the open.
    const auto state = display_state.borrow_and_update();
    if (!state) continue;
    const auto json = to_json(*state);
    if (!is_open) continue;
    // A failed send does not end the loop; the next state is tried afresh.
    if (auto sent = co_await channel->send_text(json); !sent) {
      connection_log()->debug("could not send the display state: {}", sent.error().text());
    }
  }
  connection_log()->info("exiting display data channel");
  co_return std::expected<void, ConnectionError>{};
}

}  // namespace velkor::server
