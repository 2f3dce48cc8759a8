#include "request_plane/request_replies.h"

#include "server/request_plane/request_plane.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velkor::server::request_detail {

namespace pb = remote_desktop::v1;

namespace {

// A length prefix of a field or message up to 4 GiB takes at most five bytes.
constexpr std::uint64_t kMaxLengthPrefix = 5;
// The tag of the field that carries the image or the text, absent while that field is empty.
constexpr std::uint64_t kPayloadTag = 1;

constexpr std::uint32_t kLargestU32 = std::numeric_limits<std::uint32_t>::max();

// Bytes a reply takes beside its image or text: `empty` (the result with every other field at its
// largest, the payload empty) plus the payload's tag and the two length prefixes that grow with it.
std::uint64_t overhead_of(const pb::RequestReply& empty) {
  return empty.ByteSizeLong() + kPayloadTag + 2 * kMaxLengthPrefix;
}

std::uint64_t screenshot_overhead() {
  pb::RequestReply reply;
  auto& shot = *reply.mutable_screenshot();
  shot.set_width(kLargestU32);
  shot.set_height(kLargestU32);
  shot.set_captured_at_unix_ms(std::numeric_limits<std::uint64_t>::max());
  shot.set_source_width(kLargestU32);
  shot.set_source_height(kLargestU32);
  return overhead_of(reply);
}

std::uint64_t clipboard_overhead() {
  pb::RequestReply reply;
  reply.mutable_clipboard_read();
  return overhead_of(reply);
}

std::uint64_t limit_within(std::uint32_t requested, std::optional<std::uint64_t> budget,
                           std::uint64_t overhead) {
  if (!budget) return requested;
  const std::uint64_t room = *budget > overhead ? *budget - overhead : 0;
  return std::min<std::uint64_t>(requested, room);
}

}  // namespace

pb::RequestReply error_reply(std::string_view code, std::string_view message) {
  pb::RequestReply reply;
  auto& error = *reply.mutable_error();
  error.set_code(std::string(code));
  error.set_message(std::string(message));
  return reply;
}

pb::RequestReply stamped(pb::RequestReply reply, const std::string& request_id) {
  reply.set_protocol_version(kRequestPlaneProtocol);
  reply.set_request_id(request_id);
  return reply;
}

std::optional<std::uint64_t> budget_beside_id(std::uint64_t max_reply_bytes, const std::string& request_id) {
  if (max_reply_bytes == 0) return std::nullopt;
  const std::uint64_t header = stamped(pb::RequestReply{}, request_id).ByteSizeLong();
  return max_reply_bytes > header ? max_reply_bytes - header : 0;
}

std::uint64_t screenshot_byte_limit(std::uint32_t requested, std::optional<std::uint64_t> budget) {
  static const std::uint64_t overhead = screenshot_overhead();
  return limit_within(requested, budget, overhead);
}

std::uint64_t clipboard_byte_limit(std::uint32_t requested, std::optional<std::uint64_t> budget) {
  static const std::uint64_t overhead = clipboard_overhead();
  return limit_within(requested, budget, overhead);
}

}  // namespace velkor::server::request_detail
