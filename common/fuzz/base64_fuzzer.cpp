// The base64 decoders (padded standard alphabet, unpadded URL-safe alphabet) on any text. Each
// decoder is strict, so one byte string has exactly one accepted text: whatever a decoder accepts
// must be what its encoder writes for the decoded bytes. The input read as bytes must also come back
// through each encoder and decoder unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"

namespace {

using velkor::common::ByteView;

template <class Encode, class Decode>
void check(std::string_view text, ByteView bytes, Encode encode, Decode decode) {
  if (auto decoded = decode(text); decoded) {
    if (encode(*decoded) != text) __builtin_trap();
  } else {
    (void)velkor::common::to_string(decoded.error());
  }
  auto back = decode(encode(bytes));
  if (!back || !std::ranges::equal(*back, bytes)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text = velkor::common::as_text(bytes);
  check(text, bytes, velkor::common::encode_base64, velkor::common::decode_base64);
  check(text, bytes, velkor::common::encode_base64url, velkor::common::decode_base64url);
  return 0;
}
