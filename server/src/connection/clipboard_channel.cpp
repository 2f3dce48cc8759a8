/*
 * Carries clipboard contents both ways between the host and one viewer over a single data channel.
 * run_clipboard_sender waits for ICE, subscribes to the host's changes, opens the channel, starts
 * run_clipboard_receiver on it as a detached task and then loops over the changes. The receiver
 * decodes the viewer's messages and passes them on as Apply commands. The two halves share the
 * channel and the cancellation token, and neither waits for the other to end.
 */
#include <string>
#include <utility>

#include "common/log.h"
#include "connection/connection_channels.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "runtime/spawn.h"
#include "server_log.h"

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;

// A viewer's message: anything longer is refused before it is decoded.
constexpr std::size_t kMaxViewerClipboardMessage = proto::kMaxClipboardMessage;

boost::asio::awaitable<void> on_viewer_clipboard_event(runtime::Sender<ClipboardCommand> commands,
                                                       bool input_allowed, webrtc::DataChannelEvent event) {
  if (event.kind != webrtc::DataChannelEvent::Kind::Message) co_return;
  // A message of exactly the limit still passes. One that is too long or cannot be decoded is
  // dropped, and the channel stays open for the next.
  if (event.data.size() > kMaxViewerClipboardMessage) {
    connection_log()->warn("clipboard message from client too large ({} bytes), ignoring", event.data.size());
    co_return;
  }
  auto decoded = proto::decode_clipboard_data(event.data);
  if (!decoded) co_return;
  ClipboardCommand command{ClipboardCommand::Apply{std::move(*decoded), input_allowed}};
  // A clipboard capture task that is gone takes nothing more; the viewer is not told.
  (void)co_await commands.send(std::move(command));
}

// Built outside the coroutine: g++ 12 mishandles lambda temporaries inside coroutines.
DataChannelHandler viewer_clipboard_handler(runtime::Sender<ClipboardCommand> commands, bool input_allowed) {
  return [commands = std::move(commands), input_allowed](webrtc::DataChannelEvent event) {
    // The coroutine takes its arguments by value, so each event has its own copy of the sender and
    // can stay suspended in send after this call has returned.
    return on_viewer_clipboard_event(commands, input_allowed, std::move(event));
  };
}

}  // namespace

boost::asio::awaitable<void> run_clipboard_receiver(std::shared_ptr<webrtc::DataChannel> channel,
                                                    runtime::CancellationToken token,
                                                    runtime::Sender<ClipboardCommand> clipboard_commands,
                                                    bool input_allowed) {
  auto label = co_await channel->label();
  // The label only names the channel for the event loop's log lines, so failing to read it is no
  // reason to stop.
  std::string name = label ? std::move(*label) : std::string("clipboard");
  auto handler = viewer_clipboard_handler(std::move(clipboard_commands), input_allowed);
  co_await channel_detail::follow_data_channel(std::move(channel), std::move(token), std::move(handler),
                                               std::move(name));
}

boost::asio::awaitable<std::expected<void, ConnectionError>> run_clipboard_sender(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<webrtc::PeerConnectionState> peer_connection_state,
    runtime::CancellationToken token, runtime::BroadcastSender<pb::ClipboardData> clipboard_updates,
    runtime::Sender<ClipboardCommand> clipboard_commands, bool input_allowed) {
  if (!co_await channel_detail::wait_for_flag(ice_connected, token))
    co_return std::expected<void, ConnectionError>{};
  // Host changes from now on; earlier ones are not this viewer's.
  auto updates = clipboard_updates.subscribe();
  // Opened after the subscription, so a host change made while the channel is being created waits
  // in updates.
  auto created = co_await channel_detail::open_host_channel(*peer_connection, "clipboard");
  if (!created) {
    std::expected<void, ConnectionError> failed = std::unexpected(std::move(created.error()));
    co_return failed;
  }
  const auto channel = std::move(*created);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto receiver = run_clipboard_receiver(channel, token, std::move(clipboard_commands), input_allowed);
  runtime::spawn_detached(executor, std::move(receiver));

  const auto on_lag = [](std::uint64_t lost) {
    connection_log()->debug("clipboard broadcast lagged by {}", lost);
  };
  for (;;) {
    auto update = co_await channel_detail::next_update(updates, token, on_lag);
    // The peer state is looked at only when an update arrives; while none comes, the token ends
    // the wait. An update taken after the peer has gone is discarded.
    if (!update || channel_detail::peer_connection_gone(peer_connection_state.borrow())) break;
    const auto message = proto::encode(*update);
    // A failed send loses this one update; the loop goes on and leaves ending to the checks above.
    if (auto sent = co_await channel->send(message); !sent) {
      connection_log()->debug("error sending clipboard data: {}", sent.error().text());
    }
  }
  connection_log()->info("exiting clipboard data channel");
  // Held until here: the broadcast never closes under the loop.
  (void)clipboard_updates;
  co_return std::expected<void, ConnectionError>{};
}

}  // namespace velkor::server
