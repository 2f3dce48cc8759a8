#pragma once
// The data channels the host opens towards each viewer — `cursor_data`, `display` and `clipboard` —
// and the task that follows one data channel's events. The connection task starts the three channel
// tasks; each waits until the viewer's ICE transport is connected before it opens its channel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "server/clipboard_command.h"
#include "server/cursor_capture.h"
#include "server/display_state/display_state.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// What a channel does with one of its events (open, message or other; never close). The event task
// awaits it before taking the next event.
using DataChannelHandler = std::function<boost::asio::awaitable<void>(webrtc::DataChannelEvent)>;

// Starts, detached on `executor`, the task that follows `channel`: it logs the open and the close
// (by the channel's numeric identifier), hands every other event to `handler` and ends at the close,
// at the end of the events or when `token` fires.
void watch_data_channel_state(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<webrtc::DataChannel> channel, runtime::CancellationToken token,
                              DataChannelHandler handler);

// The event task of a channel whose only interest is its opening: the receiver yields one item once
// the channel has opened (kept until it is taken) and ends when the task ends without an open.
runtime::Receiver<std::monostate> watch_data_channel_open(const boost::asio::any_io_executor& executor,
                                                          std::shared_ptr<webrtc::DataChannel> channel,
                                                          runtime::CancellationToken token);

// ---- cursor_data ----------------------------------------------------------------------------------

// The encoded length of `cursor`'s `cursor_data` message.
std::size_t cursor_message_len(const CursorData& cursor);
// One `cursor_data` message (protobuf: 1 id uint64, 2 hotx and 3 hoty sint32, 4 width, 5 height, 6 x,
// 7 y int32, 8 colors bytes), in a buffer of exactly its length.
std::vector<std::uint8_t> encode_cursor_message(const CursorData& cursor);

// The open handler of `cursor_data`: sends the cursor task's latest cursor, if it has one.
boost::asio::awaitable<void> send_latest_cursor(runtime::Sender<CursorRequest> requests,
                                                std::shared_ptr<webrtc::DataChannel> channel);

// Opens `cursor_data` once ICE is connected and streams the cursor broadcast on it, newest first:
// a viewer that cannot keep up loses updates, never delays them. Ends with success on cancellation,
// or with the error of the channel's creation.
boost::asio::awaitable<std::expected<void, ConnectionError>> run_cursor_channel(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<webrtc::PeerConnectionState> peer_connection_state,
    runtime::CancellationToken token, runtime::BroadcastSender<CursorData> cursors,
    runtime::Sender<CursorRequest> cursor_requests);

// ---- display --------------------------------------------------------------------------------------

// Opens `display` once ICE is connected and sends the display state as JSON text when the channel
// opens and after every change. Ends with success on cancellation or when either watch's sender is
// gone, or with the error of the channel's creation.
boost::asio::awaitable<std::expected<void, ConnectionError>> run_display_channel(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<std::optional<DisplayState>> display_state, runtime::CancellationToken token);

// ---- clipboard ------------------------------------------------------------------------------------

// Opens `clipboard` once ICE is connected, starts its receiver and sends every host clipboard change
// published from then on to the viewer. `input_allowed` is the viewer's input capability, which the
// receiver hands on with each of the viewer's clipboard contents. Ends with success on cancellation
// or once the peer connection has failed or closed, or with the error of the channel's creation.
boost::asio::awaitable<std::expected<void, ConnectionError>> run_clipboard_sender(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<webrtc::PeerConnectionState> peer_connection_state,
    runtime::CancellationToken token,
    runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates,
    runtime::Sender<ClipboardCommand> clipboard_commands, bool input_allowed);

// Takes the viewer's messages on `clipboard` to the clipboard capture task as Apply commands, until
// the channel closes, its events end or `token` fires.
boost::asio::awaitable<void> run_clipboard_receiver(std::shared_ptr<webrtc::DataChannel> channel,
                                                    runtime::CancellationToken token,
                                                    runtime::Sender<ClipboardCommand> clipboard_commands,
                                                    bool input_allowed);

namespace channel_detail {

// Waits until `flag` (ICE connected, the answer sent) is true (true), or until `token` fires or the
// watch's sender is gone (false).
boost::asio::awaitable<bool> wait_for_flag(runtime::WatchReceiver<bool>& flag,
                                           runtime::CancellationToken token);

// Creates the host's channel `label`: ordered, fully reliable, no sub-protocol, announced in band.
boost::asio::awaitable<std::expected<std::shared_ptr<webrtc::DataChannel>, ConnectionError>>
open_host_channel(webrtc::PeerConnection& peer_connection, std::string label);

inline bool peer_connection_gone(webrtc::PeerConnectionState state) {
  return state == webrtc::PeerConnectionState::Failed || state == webrtc::PeerConnectionState::Closed;
}

// The next host update for a viewer, cancellation first; nothing once `token` fires or the broadcast
// has closed. A lag is handed to `on_lag` (the number of updates lost) and the wait goes on with the
// oldest update still held.
template <class T, class OnLag>
boost::asio::awaitable<std::optional<T>> next_update(runtime::BroadcastReceiver<T>& updates,
                                                     runtime::CancellationToken token, OnLag on_lag) {
  bool cancelled = false;
  std::optional<std::expected<T, runtime::BroadcastRecvError>> received;
  const auto on_cancelled = [&] { cancelled = true; };
  const auto on_received = [&](std::expected<T, runtime::BroadcastRecvError> item) {
    received = std::move(item);
  };
  for (;;) {
    {
      runtime::Select select;
      select.on(runtime::branch::cancelled(token), on_cancelled)
          .on(runtime::branch::recv(updates), on_received);
      co_await select.run();
    }
    if (cancelled) co_return std::nullopt;
    auto item = std::move(*received);
    received.reset();
    if (item) co_return std::move(*item);
    const auto* lagged = std::get_if<runtime::Lagged>(&item.error());
    if (!lagged) co_return std::nullopt;
    on_lag(lagged->count);
  }
}

// The event loop behind watch_data_channel_state and the clipboard receiver; `name` is how the open
// and close lines call the channel (nothing: its identifier).
boost::asio::awaitable<void> follow_data_channel(std::shared_ptr<webrtc::DataChannel> channel,
                                                 runtime::CancellationToken token, DataChannelHandler handler,
                                                 std::optional<std::string> name);

}  // namespace channel_detail

}  // namespace velkor::server
