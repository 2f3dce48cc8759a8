/*
 * Checks a payload against the schema of the expected message before protobuf parses it, and
 * reports the first fault with its place. decode_into clears the output, applies the size limit,
 * runs WireChecker, parses, and drops unknown fields. WireChecker walks the bytes by recursion:
 * message reads a key and passes the field to known or skip, and known calls message again for a
 * nested one. A fault returns at once through these calls, each enclosing message adding its entry
 * to the path, and DecodeError::text joins the result into one line.
 */
#include "proto/decode_error.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace velkor::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The low three bits of a key. Values 6 and 7 have no enumerator, and read_key refuses them.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "32-bit";
  }
  return "invalid";
}

// The default covers the varint types: the plain and zigzag integers, bool and enumerations. A
// repeated field gets the wire type of a single element.
std::uint32_t wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Errors name a oneof member by its oneof, the way a reader of the schema looks for it; proto3
// optional fields sit in synthetic oneofs and keep their own name.
std::string field_label(const FieldDescriptor& field) {
  const auto* oneof = field.real_containing_oneof();
  return oneof != nullptr ? oneof->name() : field.name();
}

// Walks one buffer against a schema without building anything. It reads no further than the
// enclosing message allows, and it is at least as strict as the protobuf parser wherever the two
// could disagree (key and length varints longer than the parser reads), so input it passes parses.
class WireChecker {
 public:
  // Keeps pointers into the caller's bytes and copies nothing, so the buffer must outlive the
  // checker. Empty input passes, as protobuf encodes a message of defaults in zero bytes.
  explicit WireChecker(ByteView bytes) : begin_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<DecodeError> check(const Descriptor& root) {
    return message(root, begin_, end_, kRecursionLimit);
  }

 private:
  // A read position and the end of the enclosing message. Helpers take it by reference and advance
  // it, and none may move pos past end, because the loop in message stops only when the two are
  // equal. A group has no length of its own and shares the span of the message around it.
  struct Span {
    const std::uint8_t* pos;
    const std::uint8_t* end;
  };

  // Leaves the path empty; known fills it while the recursion unwinds.
  DecodeError fault(DecodeFault kind, const Descriptor& message, std::string field = {},
                    std::string detail = {}) {
    return DecodeError{kind, std::move(detail), message.name(), std::move(field), {}};
  }

  // Running out of bytes is a truncated input at the end of the buffer, and an overrun of the
  // enclosing message anywhere before it.
  DecodeFault overrun(const Span& span) const {
    // A nested message that ends exactly where the buffer ends also counts as truncated, since its
    // end equals end_.
    return span.end == end_ ? DecodeFault::kTruncated : DecodeFault::kNestedLengthExceeded;
  }

  // Reads a varint of at most `max_bytes` bytes whose value fits 64 bits.
  static bool read_varint(Span& span, std::uint64_t& value, int max_bytes = 10) {
    std::uint64_t result = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (span.pos == span.end) return false;
      const std::uint8_t byte = *span.pos++;
      // Nine bytes carry 63 bits, so the tenth may add only bit 63. A larger value would overflow
      // 64 bits or announce an eleventh byte.
      if (i == 9 && byte > 1) return false;
      // The low seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return false;
  }

  struct Key {
    std::uint32_t tag;
    std::uint32_t wire_type;
  };

  // The protobuf parser reads keys of at most five bytes, so a longer one is refused here too.
  std::optional<DecodeError> read_key(Span& span, const Descriptor& message, Key& key) {
    // Reading from a copy keeps span at the start of the key, which the length test below needs.
    Span probe = span;
    std::uint64_t raw = 0;
    if (!read_varint(probe, raw)) return fault(DecodeFault::kInvalidVarint, message, {}, "in a key");
    // Both tests are needed: 88 80 80 80 80 00 has the small value 8 but takes six bytes.
    if (raw > UINT32_MAX || probe.pos - span.pos > 5) {
      return fault(DecodeFault::kInvalidKey, message, {}, std::to_string(raw));
    }
    span = probe;
    // Key 0x12 is 18: 18 & 7 = 2, length-delimited, and 18 >> 3 = 2, field number 2. With raw
    // within 32 bits the number stays below 2^29, so the later cast to int cannot overflow.
    key.wire_type = static_cast<std::uint32_t>(raw & 7);
    key.tag = static_cast<std::uint32_t>(raw >> 3);
    if (key.wire_type > kFixed32) {
      return fault(DecodeFault::kInvalidWireType, message, {}, std::to_string(key.wire_type));
    }
    if (key.tag == 0) return fault(DecodeFault::kTagZero, message);
    return std::nullopt;
  }

  // A length prefix: at most five bytes (as the protobuf parser reads it) and inside the span.
  std::optional<DecodeError> read_length(Span& span, const Descriptor& message, const std::string& field,
                                         const std::uint8_t*& body_end) {
    std::uint64_t length = 0;
    if (!read_varint(span, length, 5)) {
      return fault(DecodeFault::kInvalidVarint, message, field, "in a length prefix");
    }
    const auto remaining = static_cast<std::uint64_t>(span.end - span.pos);
    // Five bytes can hold a length of up to 35 bits, so it is compared with the bytes left before
    // being added to a pointer. On success span stands at the start of the body, and the caller
    // moves it to body_end.
    if (length > remaining) {
      return fault(overrun(span), message, field,
                   "length " + std::to_string(length) + " with " + std::to_string(remaining) + " bytes left");
    }
    body_end = span.pos + length;
    return std::nullopt;
  }

  std::optional<DecodeError> skip_fixed(Span& span, std::size_t size, const Descriptor& message,
                                        const std::string& field) {
    if (static_cast<std::size_t>(span.end - span.pos) < size) {
      return fault(overrun(span), message, field, std::to_string(size) + "-byte value");
    }
    span.pos += size;
    return std::nullopt;
  }

  // Skips a field this message does not define; `depth` is the nesting budget left at this message.
  std::optional<DecodeError> skip(Span& span, const Descriptor& message, Key key, int depth) {
    const std::string label = "unknown field " + std::to_string(key.tag);
    switch (key.wire_type) {
      case kVarint: {
        std::uint64_t ignored = 0;
        if (!read_varint(span, ignored)) return fault(DecodeFault::kInvalidVarint, message, {}, label);
        return std::nullopt;
      }
      case kFixed64:
        return skip_fixed(span, 8, message, {});
      case kFixed32:
        return skip_fixed(span, 4, message, {});
      case kLengthDelimited: {
        const std::uint8_t* body_end = nullptr;
        if (auto error = read_length(span, message, {}, body_end)) return error;
        // The body of an unknown length-delimited field is not looked into, so it uses no nesting
        // budget.
        span.pos = body_end;
        return std::nullopt;
      }
      case kStartGroup: {
        if (depth == 0) return fault(DecodeFault::kRecursionLimit, message, {}, label);
        while (true) {
          // Tested before read_key, which would report the missing end-group key as an invalid
          // varint.
          if (span.pos == span.end) return fault(overrun(span), message, {}, "unclosed group " + label);
          Key inner{};
          if (auto error = read_key(span, message, inner)) return error;
          // The end key of an inner group is consumed by the recursive call for that group, so an
          // end key seen here must carry this group's own number.
          if (inner.wire_type == kEndGroup) {
            if (inner.tag == key.tag) return std::nullopt;
            return fault(
                DecodeFault::kUnmatchedEndGroup, message, {},
                "end of group " + std::to_string(inner.tag) + " inside group " + std::to_string(key.tag));
          }
          if (auto error = skip(span, message, inner, depth - 1)) return error;
        }
      }
      // Reached for an end-group key outside any group whose number the message does not define;
      // for a defined number, known reports a wrong wire type.
      case kEndGroup:
        return fault(DecodeFault::kUnmatchedEndGroup, message, {}, "end of group " + std::to_string(key.tag));
    }
    return fault(DecodeFault::kInvalidWireType, message, {}, std::to_string(key.wire_type));
  }

  // None of these messages has a repeated number field, so packed encoding needs no case here.
  std::optional<DecodeError> known(Span& span, const Descriptor& message, const FieldDescriptor& field,
                                   std::uint32_t wire_type, int depth) {
    std::string label = field_label(field);
    const std::uint32_t wanted = wire_type_of(field);
    // A varint field sent with a length gives "length-delimited where varint is wanted".
    if (wire_type != wanted) {
      return fault(DecodeFault::kWrongWireType, message, std::move(label),
                   std::string(wire_type_name(wire_type)) + " where " + std::string(wire_type_name(wanted)) +
                       " is wanted");
    }
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored = 0;
        if (!read_varint(span, ignored)) return fault(DecodeFault::kInvalidVarint, message, std::move(label));
        return std::nullopt;
      }
      case kFixed64:
        return skip_fixed(span, 8, message, label);
      case kFixed32:
        return skip_fixed(span, 4, message, label);
      case kLengthDelimited:
        break;
      // A field declared as a group passes the wire type test above and is refused here.
      default:
        return fault(DecodeFault::kWrongWireType, message, std::move(label), "groups are not supported");
    }
    const std::uint8_t* body_end = nullptr;
    if (auto error = read_length(span, message, label, body_end)) return error;
    const std::uint8_t* body = span.pos;
    // The outer position moves past the body now; the body itself is checked through the separate
    // pointers body and body_end.
    span.pos = body_end;
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      if (!common::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(body),
                                                  static_cast<std::size_t>(body_end - body)))) {
        return fault(DecodeFault::kInvalidUtf8, message, std::move(label));
      }
      return std::nullopt;
    }
    // Bytes fields may hold anything, so their length is the only thing checked.
    if (field.type() != FieldDescriptor::TYPE_MESSAGE) return std::nullopt;
    // The outermost message has a budget of 100 and each level passes on one less, so the
    // hundredth nested level gets 0 and a message inside it is refused, even an empty one.
    if (depth == 0) return fault(DecodeFault::kRecursionLimit, message, std::move(label));
    auto error = this->message(*field.message_type(), body, body_end, depth - 1);
    // Added on the way back up, so the innermost enclosing message comes first, the order that
    // text() prints.
    if (error) error->path.push_back(message.name() + "." + label);
    return error;
  }

  std::optional<DecodeError> message(const Descriptor& descriptor, const std::uint8_t* begin,
                                     const std::uint8_t* end, int depth) {
    // Each round consumes at least a key, so the loop ends; a body of length zero passes without a
    // round.
    Span span{begin, end};
    while (span.pos != span.end) {
      Key key{};
      if (auto error = read_key(span, descriptor, key)) return error;
      const FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(key.tag));
      auto error = field != nullptr ? known(span, descriptor, *field, key.wire_type, depth)
                                    : skip(span, descriptor, key, depth);
      if (error) return error;
    }
    return std::nullopt;
  }

  const std::uint8_t* begin_;
  // The end of the whole buffer, not of the current message; overrun compares the two.
  const std::uint8_t* end_;
};

}  // namespace

std::string_view to_string(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::kTooLarge:
      return "message too large";
    case DecodeFault::kInvalidVarint:
      return "invalid varint";
    case DecodeFault::kInvalidKey:
      return "invalid key value";
    case DecodeFault::kInvalidWireType:
      return "invalid wire type value";
    case DecodeFault::kTagZero:
      return "invalid tag value: 0";
    case DecodeFault::kWrongWireType:
      return "invalid wire type";
    case DecodeFault::kTruncated:
      return "truncated input";
    case DecodeFault::kNestedLengthExceeded:
      return "nested length exceeded";
    case DecodeFault::kInvalidUtf8:
      return "string is not valid UTF-8";
    case DecodeFault::kUnmatchedEndGroup:
      return "unexpected end-group key";
    case DecodeFault::kRecursionLimit:
      return "nesting too deep";
    case DecodeFault::kRefused:
      return "refused by the protobuf parser";
  }
  // Reached only by a value outside the enumeration. Without a default label, compilers can warn
  // when a new fault has no text.
  return "unknown decode fault";
}

// A fault in a key has no field and reads "invalid tag value: 0 in ScreenConf"; otherwise the
// field follows the message after a dot.
std::string DecodeError::text() const {
  std::string text(to_string(fault));
  if (!detail.empty()) text += " (" + detail + ")";
  text += field.empty() ? " in " + message : " at " + message + "." + field;
  for (const auto& outer : path) text += ", in " + outer;
  return text;
}

std::optional<DecodeError> decode_into(google::protobuf::Message& out, ByteView bytes, std::size_t max_size) {
  out.Clear();
  const Descriptor& descriptor = *out.GetDescriptor();
  // ParseFromArray takes its size as an int, so INT_MAX bounds the input even if a caller passes a
  // larger max_size.
  if (bytes.size() > max_size || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return DecodeError{DecodeFault::kTooLarge,
                       std::to_string(bytes.size()) + " bytes, limit " + std::to_string(max_size),
                       descriptor.name(),
                       {},
                       {}};
  }
  if (auto error = WireChecker(bytes).check(descriptor)) return error;
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave fields already read in the message; clearing keeps them from the
    // caller.
    out.Clear();
    return DecodeError{DecodeFault::kRefused, {}, descriptor.name(), {}, {}};
  }
  // Works through nested messages too, so neither a later encoding nor a copy carries data the
  // schema does not define.
  out.DiscardUnknownFields();
  return std::nullopt;
}

}  // namespace velkor::proto
