#pragma once
// The data channels a viewer opens to send keyboard and mouse input: every message is one InputEvent
// for the input injection thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "server/input_capture/input_injection.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// "inputs", "clicks", "keyboard", "mouse", and "input" for viewers that name the channel so; compared
// byte for byte.
bool is_input_channel_label(std::string_view label);

// A channel's identifier in log lines; "None" before the stack has given it one.
std::string channel_id_text(std::optional<std::uint16_t> id);

// Decodes one message and queues its event, waiting for room; a message that does not decode, or
// carries no event, is dropped, and so is the event when the input thread is gone.
boost::asio::awaitable<void> forward_input_message(std::span<const std::uint8_t> bytes,
                                                   runtime::Sender<InputCommand>& input);

// Follows the channel's events, forwarding its messages, until it closes, its events end or `cancel`
// fires.
boost::asio::awaitable<void> run_input_channel(std::shared_ptr<webrtc::DataChannel> channel,
                                               runtime::CancellationToken cancel,
                                               runtime::Sender<InputCommand> input);

}  // namespace velkor::server
