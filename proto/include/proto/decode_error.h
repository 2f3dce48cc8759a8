#pragma once

// The checked decoding core shared by every decoder of the wire messages. Input comes from viewers,
// request-plane clients and the platform, so it is bounded in size and checked field by field against
// the message's schema before the protobuf parser sees it: the parser alone would take a known field
// sent with the wrong wire type as an unknown field and would say nothing about where input went wrong.
//
// This header stays free of std::expected so that the fuzz build (clang with libstdc++) can use it;
// decode.h holds the std::expected interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace velkor::proto {

using ByteView = std::span<const std::uint8_t>;

// NATS servers cap payloads at 1 MiB unless configured otherwise (at most 64 MiB); 8 MiB leaves room
// for a request-plane clipboard text of the clipboard's own 5 MiB limit while bounding what one
// payload can make the decoder allocate.
inline constexpr std::size_t kMaxNatsPayload = 8 * 1024 * 1024;
// One key, pointer or scroll event takes well under a hundred bytes.
inline constexpr std::size_t kMaxInputMessage = 64 * 1024;
// The clipboard data channel drops longer messages before decoding them.
inline constexpr std::size_t kMaxClipboardMessage = 5'242'880;
// Nesting levels below the outermost message, nested messages and skipped groups alike.
inline constexpr int kRecursionLimit = 100;

enum class DecodeFault {
  kTooLarge,              // the input is over the decoder's size limit
  kInvalidVarint,         // a varint runs past the input or beyond 64 bits
  kInvalidKey,            // a key above 32 bits
  kInvalidWireType,       // wire type 6 or 7
  kTagZero,               // field number 0
  kWrongWireType,         // a known field with a wire type other than its own
  kTruncated,             // a length, a fixed-size value or a group runs past the end of the input
  kNestedLengthExceeded,  // the same, past the end of the enclosing message
  kInvalidUtf8,           // a string field that is not UTF-8
  kUnmatchedEndGroup,     // an end-group key that closes no open group
  kRecursionLimit,        // nesting deeper than kRecursionLimit
  kRefused,               // the protobuf parser refused input that passed every check above
};

std::string_view to_string(DecodeFault fault);

struct DecodeError {
  DecodeFault fault = DecodeFault::kRefused;
  std::string detail;   // what was found, when the fault alone does not say it; may be empty
  std::string message;  // the innermost message being decoded when the fault was found
  std::string field;    // its field (or oneof) holding the fault; empty when the fault lies in a key
  std::vector<std::string> path;  // the enclosing "Message.field" entries, innermost first

  // For example "string is not valid UTF-8 at Vp9encEncoderConf.end_usage, in EncoderConf.encoder,
  // in ConfigureScreen.config, in SessionMessage.msg".
  std::string text() const;
};

// Decodes `bytes` into `out` (cleared first): refuses input over `max_size`, checks the wire format
// against out's schema, parses and drops unknown fields. On failure `out` is left cleared.
std::optional<DecodeError> decode_into(google::protobuf::Message& out, ByteView bytes, std::size_t max_size);

}  // namespace velkor::proto
