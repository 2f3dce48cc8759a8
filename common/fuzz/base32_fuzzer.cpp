// The base32 decoder (unpadded, the NKeys alphabet) on any text: whatever it accepts must be what the
// encoder writes for the decoded bytes (one accepted text per byte string), and the input read as
// bytes must come back through the encoder and decoder unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velkor::common::ByteView bytes(data, size);
  const std::string_view text = velkor::common::as_text(bytes);
  if (auto decoded = velkor::common::decode_base32(text); decoded) {
    if (velkor::common::encode_base32(*decoded) != text) __builtin_trap();
  } else {
    (void)velkor::common::to_string(decoded.error());
  }
  auto back = velkor::common::decode_base32(velkor::common::encode_base32(bytes));
  if (!back || !std::ranges::equal(*back, bytes)) __builtin_trap();
  return 0;
}
