#pragma once

// Decoders of the messages that reach this host from outside: each takes the whole payload of one
// NATS message or data-channel message and yields the message or a DecodeError that says what is
// wrong and where. Unknown fields are skipped and not kept.

#include <expected>

#include "proto/decode_error.h"
#include "proto/messages.h"

namespace velkor::proto {

template <class Message>
std::expected<Message, DecodeError> decode(ByteView bytes, std::size_t max_size) {
  Message message;
  if (auto error = decode_into(message, bytes, max_size)) return std::unexpected(std::move(*error));
  return message;
}

// NATS payloads on "session.create.{}", "session.*.start.{}", "session.*.delete.{}", "session.*.msg.{}".
inline std::expected<session::v1::SessionCreateRequest, DecodeError> decode_session_create_request(
    ByteView bytes) {
  return decode<session::v1::SessionCreateRequest>(bytes, kMaxNatsPayload);
}
inline std::expected<session::v1::SessionStartRequest, DecodeError> decode_session_start_request(
    ByteView bytes) {
  return decode<session::v1::SessionStartRequest>(bytes, kMaxNatsPayload);
}
inline std::expected<session::v1::SessionDeleteRequest, DecodeError> decode_session_delete_request(
    ByteView bytes) {
  return decode<session::v1::SessionDeleteRequest>(bytes, kMaxNatsPayload);
}
inline std::expected<session::v1::SessionMessage, DecodeError> decode_session_message(ByteView bytes) {
  return decode<session::v1::SessionMessage>(bytes, kMaxNatsPayload);
}

// NATS payloads on "request.{}".
inline std::expected<remote_desktop::v1::RequestEnvelope, DecodeError> decode_request_envelope(
    ByteView bytes) {
  return decode<remote_desktop::v1::RequestEnvelope>(bytes, kMaxNatsPayload);
}
// A request-plane reply, as a client of the request plane reads it.
inline std::expected<remote_desktop::v1::RequestReply, DecodeError> decode_request_reply(ByteView bytes) {
  return decode<remote_desktop::v1::RequestReply>(bytes, kMaxNatsPayload);
}

// Messages of the "input" and "clipboard" data channels.
inline std::expected<remote_desktop::v1::InputEvent, DecodeError> decode_input_event(ByteView bytes) {
  return decode<remote_desktop::v1::InputEvent>(bytes, kMaxInputMessage);
}
inline std::expected<remote_desktop::v1::ClipboardData, DecodeError> decode_clipboard_data(ByteView bytes) {
  return decode<remote_desktop::v1::ClipboardData>(bytes, kMaxClipboardMessage);
}

}  // namespace velkor::proto
