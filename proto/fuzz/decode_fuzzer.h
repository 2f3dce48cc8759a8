#pragma once

// One libFuzzer entry per decoded message. Beyond "no crash, no leak, no undefined behaviour" it
// checks that the wire checks and the protobuf parser agree (input the checks pass must parse) and
// that a decoded message encodes to bytes that decode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "proto/decode_error.h"
#include "proto/encode.h"

namespace velkor::proto::fuzz {

template <class Message>
void decode_one(const std::uint8_t* data, std::size_t size, std::size_t max_size) {
  Message message;
  if (const auto error = decode_into(message, ByteView(data, size), max_size)) {
    if (error->fault == DecodeFault::kRefused) __builtin_trap();
    (void)error->text();
    return;
  }
  const std::vector<std::uint8_t> bytes = encode(message);
  Message again;
  if (decode_into(again, bytes, std::numeric_limits<std::size_t>::max())) __builtin_trap();
  if (encode(again) != bytes) __builtin_trap();
}

}  // namespace velkor::proto::fuzz
