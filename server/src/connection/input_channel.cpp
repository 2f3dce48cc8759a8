#include "connection/input_channel.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "proto/decode.h"
#include "runtime/select.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server {

namespace {

auto log() {
  return common::logger(kConnectionLogTarget);
}

constexpr std::array<std::string_view, 5> kInputChannelLabels{"inputs", "clicks", "keyboard", "mouse",
                                                              "input"};

InputCommand viewer_command(remote_desktop::v1::InputEvent event) {
  return InputCommand{InputCommand::Viewer{std::move(event)}};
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
  if (!event || event->input_case() == remote_desktop::v1::InputEvent::INPUT_NOT_SET) co_return;
  // A closed queue means input injection has stopped; the event has nowhere to go.
  (void)co_await input.send(viewer_command(std::move(*event)));
}

boost::asio::awaitable<void> run_input_channel(std::shared_ptr<webrtc::DataChannel> channel,
                                               runtime::CancellationToken cancel,
                                               runtime::Sender<InputCommand> input) {
  const auto id = channel_id_text(channel->id());
  auto next_event = [&channel] { return channel->next_event(); };
  for (;;) {
    bool cancelled = false;
    std::optional<std::optional<webrtc::DataChannelEvent>> next;
    runtime::Select select;
    select.on(runtime::branch::cancelled(cancel), [&] { cancelled = true; })
        .on(runtime::branch::completes(next_event),
            [&](std::optional<webrtc::DataChannelEvent> event) { next.emplace(std::move(event)); });
    co_await select.run();
    if (cancelled || !*next) co_return;
    auto& event = **next;
    switch (event.kind) {
      case webrtc::DataChannelEvent::Kind::Open:
        log()->info("data channel {} is open", id);
        break;
      case webrtc::DataChannelEvent::Kind::Close:
        log()->info("data channel {} is closed", id);
        co_return;
      case webrtc::DataChannelEvent::Kind::Message:
        co_await forward_input_message(event.data, input);
        break;
      case webrtc::DataChannelEvent::Kind::Other:
        break;
    }
  }
}

}  // namespace velkor::server
