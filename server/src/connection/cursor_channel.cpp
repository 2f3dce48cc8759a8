/*
 * Sends cursor changes to one viewer over a data channel, as protobuf messages encoded by hand.
 * run_cursor_channel waits for ICE, subscribes to the cursor broadcast, opens the channel and then
 * forwards the newest update each time. Apart from that loop, the channel's open event requests
 * the latest cursor, so that a new viewer need not wait for the next change. Both paths share one
 * encoder, but the first cursor is sent with an awaited send, while an update that cannot be sent
 * at once is dropped.
 */
#include <array>
#include <string>
#include <utility>

#include "common/log.h"
#include "connection/connection_channels.h"
#include "server_log.h"

namespace velkor::server {
namespace {

constexpr std::uint8_t kWireVarint = 0;
constexpr std::uint8_t kWireLengthDelimited = 2;

// Each byte carries seven bits, so 127 takes one byte, 300 takes two and the largest value ten.
// Zero still counts as one byte.
std::size_t varint_len(std::uint64_t value) {
  std::size_t len = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++len;
  }
  return len;
}

// Maps small numbers of either sign to small varints: 0, -1, 1, -2 become 0, 1, 2, 3. The left
// shift is done unsigned to avoid signed overflow, and the right shift spreads the sign bit over
// the whole word.
std::uint64_t zigzag(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}

// int32 fields carry negative values sign-extended to 64 bits.
std::uint64_t widened(std::int32_t value) {
  // So -1 takes ten bytes as a varint. The viewer must decode these fields as int32 and the zigzag
  // ones as sint32.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// The varint fields in field-number order; a zero is not written.
struct VarintField {
  std::uint8_t number;
  std::uint64_t value;
};
// The length count and the encoder both read this table, which keeps them in agreement on fields
// and order.
std::array<VarintField, 7> varint_fields(const CursorData& cursor) {
  return {{{1, cursor.id},
           {2, zigzag(cursor.hotx)},
           {3, zigzag(cursor.hoty)},
           {4, widened(cursor.width)},
           {5, widened(cursor.height)},
           {6, widened(cursor.x)},
           {7, widened(cursor.y)}}};
}

// Null and empty colors both count as zero, so the field is left out and the encoder never
// dereferences a null pointer.
std::size_t colors_len(const CursorData& cursor) {
  return cursor.colors ? cursor.colors->size() : 0;
}

// Writes the low seven bits first, with the top bit set while more bytes follow: 300 becomes AC 02
// in hex.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// The key fits one byte only for field numbers up to 15, and cursor_message_len counts on that.
// Field 8, length-delimited, gives 8 * 8 + 2 = 66.
std::uint8_t key(std::uint8_t number, std::uint8_t wire_type) {
  return static_cast<std::uint8_t>(number << 3 | wire_type);
}

boost::asio::awaitable<void> on_cursor_channel_event(runtime::Sender<CursorRequest> requests,
                                                     std::shared_ptr<webrtc::DataChannel> channel,
                                                     webrtc::DataChannelEvent event) {
  if (event.kind != webrtc::DataChannelEvent::Kind::Open) co_return;
  co_await send_latest_cursor(std::move(requests), std::move(channel));
}

// Built outside the coroutine: g++ 12 mishandles lambda temporaries inside coroutines.
DataChannelHandler cursor_channel_handler(runtime::Sender<CursorRequest> requests,
                                          std::shared_ptr<webrtc::DataChannel> channel) {
  // The captures are copied on each call, not moved, so the handler stays usable for further
  // events.
  return [requests = std::move(requests), channel = std::move(channel)](webrtc::DataChannelEvent event) {
    return on_cursor_channel_event(requests, channel, std::move(event));
  };
}

}  // namespace

// Must follow the same rules as encode_cursor_message. With id 1, 300 bytes of colors and the rest
// zero it gives 2 + 3 + 300 = 305.
std::size_t cursor_message_len(const CursorData& cursor) {
  std::size_t len = 0;
  for (const auto& field : varint_fields(cursor)) {
    if (field.value != 0) len += 1 + varint_len(field.value);
  }
  if (const auto colors = colors_len(cursor)) len += 1 + varint_len(colors) + colors;
  return len;
}

std::vector<std::uint8_t> encode_cursor_message(const CursorData& cursor) {
  std::vector<std::uint8_t> out;
  out.reserve(cursor_message_len(cursor));
  for (const auto& field : varint_fields(cursor)) {
    if (field.value == 0) continue;
    out.push_back(key(field.number, kWireVarint));
    put_varint(out, field.value);
  }
  if (const auto colors = colors_len(cursor)) {
    out.push_back(key(8, kWireLengthDelimited));
    put_varint(out, colors);
    out.insert(out.end(), cursor.colors->begin(), cursor.colors->end());
  }
  return out;
}

boost::asio::awaitable<void> send_latest_cursor(runtime::Sender<CursorRequest> requests,
                                                std::shared_ptr<webrtc::DataChannel> channel) {
  const auto latest = co_await request_latest_cursor(std::move(requests));
  if (!latest) co_return;
  const auto message = encode_cursor_message(*latest);
  // Only default fields encode to nothing, which is what the viewer holds before any cursor: there is
  // nothing to send (and a data channel carries no empty message).
  if (message.empty()) {
    connection_log()->debug("latest cursor has only default fields; nothing to send");
    co_return;
  }
  const auto sent = co_await channel->send(message);
  if (sent) {
    connection_log()->debug("sent latest cursor to new client");
  } else {
    connection_log()->error("error while sending latest cursor to new client: {}", sent.error().text());
  }
}

// Cancellation before ICE connects counts as a normal end; the only error returned is a failure to
// open the channel.
boost::asio::awaitable<std::expected<void, ConnectionError>> run_cursor_channel(
    runtime::WatchReceiver<bool> ice_connected, std::shared_ptr<webrtc::PeerConnection> peer_connection,
    runtime::WatchReceiver<webrtc::PeerConnectionState> peer_connection_state,
    runtime::CancellationToken token, runtime::BroadcastSender<CursorData> cursors,
    runtime::Sender<CursorRequest> cursor_requests) {
  if (!co_await channel_detail::wait_for_flag(ice_connected, token))
    co_return std::expected<void, ConnectionError>{};
  // From here on; what was published earlier reaches the viewer through the open handler.
  auto updates = cursors.subscribe();
  auto created = co_await channel_detail::open_host_channel(*peer_connection, "cursor_data");
  if (!created) {
    std::expected<void, ConnectionError> failed = std::unexpected(std::move(created.error()));
    co_return failed;
  }
  const auto channel = std::move(*created);
  auto handler = cursor_channel_handler(std::move(cursor_requests), channel);
  const auto executor = co_await boost::asio::this_coro::executor;
  watch_data_channel_state(executor, channel, token, std::move(handler));

  const auto on_lag = [](std::uint64_t lost) {
    connection_log()->error("cursor broadcast lagged: {}", lost);
  };
  for (;;) {
    auto update = co_await channel_detail::next_update(updates, token, on_lag);
    // The peer state is checked only once an update has arrived, before any work is spent on
    // encoding it.
    if (!update || channel_detail::peer_connection_gone(peer_connection_state.borrow())) break;
    // Only the newest of what has queued up is worth sending.
    CursorData newest = std::move(*update);
    // Drains the queue without waiting: with A, B and C queued, only C is sent. A lag report does
    // not end the drain, since newer updates can still follow it; any other error does.
    for (;;) {
      auto queued = updates.try_recv();
      if (queued) {
        newest = std::move(*queued);
      } else if (!std::holds_alternative<runtime::Lagged>(queued.error())) {
        break;
      }
    }
    const auto message = encode_cursor_message(newest);
    // Does not wait, so a slow viewer loses an update instead of holding up the loop.
    if (auto sent = channel->try_send(message); !sent)
      connection_log()->debug("dropping cursor update: {}", sent.error().text());
  }
  connection_log()->info("exiting cursor data channel");
  co_return std::expected<void, ConnectionError>{};
}

}  // namespace velkor::server
