#pragma once

// Hand-made wire bytes for the tests: hex text, varints, keys and fields, so a malformed input can be
// written down next to the fault it must give.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "proto/decode_error.h"
#include "proto/encode.h"

namespace velkor::proto::testing {

using Bytes = std::vector<std::uint8_t>;

enum Wire : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// "08 01 10 3C" -> {0x08, 0x01, 0x10, 0x3C}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (const char c : text) {
    int nibble = -1;
    if (c >= '0' && c <= '9') nibble = c - '0';
    if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const auto byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

inline Bytes varint(std::uint64_t value) {
  Bytes bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

inline Bytes key(std::uint32_t tag, Wire wire) {
  return varint((static_cast<std::uint64_t>(tag) << 3) | wire);
}

inline Bytes number(std::uint32_t tag, std::uint64_t value) {
  return cat({key(tag, kVarint), varint(value)});
}

inline Bytes field(std::uint32_t tag, const Bytes& body) {
  return cat({key(tag, kLen), varint(body.size()), body});
}

inline Bytes text(std::string_view value) {
  return Bytes(value.begin(), value.end());
}

inline std::string encoded_hex(const google::protobuf::MessageLite& message) {
  return to_hex(encode(message));
}

// The message a decoder gave; a decoding error fails the test and gives an empty message.
template <class Message>
Message decoded(const std::expected<Message, DecodeError>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result.value_or(Message{});
}

}  // namespace velkor::proto::testing
