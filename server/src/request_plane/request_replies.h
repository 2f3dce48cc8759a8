#pragma once

// The request plane's error codes, the shared texts, the reply builders and the byte budgets that
// keep a reply within what the transport carries.

#include "proto/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::server {

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kUnsupportedProtocolVersion = "unsupported_protocol_version";
inline constexpr std::string_view kFrameUnavailable = "frame_unavailable";
inline constexpr std::string_view kViewportInvalidated = "viewport_invalidated";
inline constexpr std::string_view kFrameTooLarge = "frame_too_large";
inline constexpr std::string_view kInternalError = "internal_error";
inline constexpr std::string_view kClipboardUnavailable = "clipboard_unavailable";
inline constexpr std::string_view kClipboardTooLarge = "clipboard_too_large";
inline constexpr std::string_view kInjectionFailed = "injection_failed";

inline constexpr std::string_view kNoFrameText = "the capture pipeline produced no frame";
inline constexpr std::string_view kInputNotRunningText = "the input injection thread is not running";

namespace request_detail {

remote_desktop::v1::RequestReply error_reply(std::string_view code, std::string_view message);

// `reply` with the protocol version and the request id set.
remote_desktop::v1::RequestReply stamped(remote_desktop::v1::RequestReply reply,
                                         const std::string& request_id);

// What a capped reply may hold beside the protocol version and `request_id`: nothing when the
// transport sets no limit (`max_reply_bytes` 0).
std::optional<std::uint64_t> budget_beside_id(std::uint64_t max_reply_bytes, const std::string& request_id);

// The largest image (clipboard text) a screenshot (clipboard) reply may carry within `budget`: the
// client's own limit, lowered to what fits beside the rest of the reply.
std::uint64_t screenshot_byte_limit(std::uint32_t requested, std::optional<std::uint64_t> budget);
std::uint64_t clipboard_byte_limit(std::uint32_t requested, std::optional<std::uint64_t> budget);

}  // namespace request_detail
}  // namespace velkor::server
