/*
 * Carries viewer input from a data channel to the input injection queue. The channel is followed
 * with the shared event loop, whose handler decodes each message and queues it as a viewer
 * command. Because the loop awaits the handler, a full queue delays the reading of further events
 * and the order of input is kept.
 */
#include "connection/input_channel.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "connection/connection_channels.h"
#include "proto/decode.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server {

namespace {

// Must list every label that counts as input; is_input_channel_label accepts nothing else.
constexpr std::array<std::string_view, 5> kInputChannelLabels{"inputs", "clicks", "keyboard", "mouse",
                                                              "input"};

InputCommand viewer_command(remote_desktop::v1::InputEvent event) {
  return InputCommand{InputCommand::Viewer{std::move(event)}};
}

// A plain coroutine with its own copies, not a capturing lambda coroutine, so nothing it uses can go
// before it ends.
boost::asio::awaitable<void> forward_input_event(std::shared_ptr<runtime::Sender<InputCommand>> queue,
                                                 webrtc::DataChannelEvent event) {
  // Opens and other events reach this handler too and are ignored; a close is dealt with by the
  // event loop itself. `event` lives in this coroutine's frame, which keeps the bytes valid while
  // the send waits for room.
  if (event.kind == webrtc::DataChannelEvent::Kind::Message)
    co_await forward_input_message(event.data, *queue);
}

}  // namespace

bool is_input_channel_label(std::string_view label) {
  for (const auto known : kInputChannelLabels) {
    if (known == label) return true;
  }
  return false;
}

std::string channel_id_text(std::optional<std::uint16_t> id) {
  return id ? fmt::format("{}", *id) : std::string("None");
}

boost::asio::awaitable<void> forward_input_message(std::span<const std::uint8_t> bytes,
                                                   runtime::Sender<InputCommand>& input) {
  auto event = proto::decode_input_event(bytes);
  // A message can decode and still have no input case set, so both are tested before the event is
  // moved into the queue.
  if (!event || event->input_case() == remote_desktop::v1::InputEvent::INPUT_NOT_SET) co_return;
  // A closed queue means input injection has stopped; the event has nowhere to go.
  (void)co_await input.send(viewer_command(std::move(*event)));
}

boost::asio::awaitable<void> run_input_channel(std::shared_ptr<webrtc::DataChannel> channel,
                                               runtime::CancellationToken cancel,
                                               runtime::Sender<InputCommand> input) {
  // Shared by the handler and the coroutine of the event in progress, so the sender lasts until
  // both are finished with it.
  auto queue = std::make_shared<runtime::Sender<InputCommand>>(std::move(input));
  DataChannelHandler forward = [queue](webrtc::DataChannelEvent event) {
    return forward_input_event(queue, std::move(event));
  };
  co_await channel_detail::follow_data_channel(std::move(channel), std::move(cancel), std::move(forward),
                                               std::nullopt);
}

}  // namespace velkor::server
