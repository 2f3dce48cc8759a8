// NKeys decoding (seeds and public keys, as the agent reads them from its key store and from the
// platform's answers) on any text. Whatever decodes must encode back to the same text, and a key pair
// made from it must agree with the decoded key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/nkeys.h"

namespace nk = velkor::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto seed = nk::decode_seed_text(text); seed) {
    if (nk::encode_seed_text(seed->type, seed->seed) != text) __builtin_trap();
    auto pair = nk::NKeyPair::from_seed_text(text);
    if (!pair || pair->type() != seed->type) __builtin_trap();
    auto seed_again = pair->seed_text();
    if (!seed_again || *seed_again != text) __builtin_trap();
  } else {
    (void)seed.error().message();
  }

  if (auto key = nk::decode_public_key_text(text); key) {
    if (nk::encode_public_key_text(key->type, key->key) != text) __builtin_trap();
    auto pair = nk::NKeyPair::from_public_key(text);
    if (!pair || pair->has_seed() || pair->public_key() != text) __builtin_trap();
    if (!std::ranges::equal(pair->public_key_bytes(), key->key)) __builtin_trap();
  } else {
    (void)key.error().message();
  }
  return 0;
}
