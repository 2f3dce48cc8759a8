/*
 * Finds an embedded file by binary search over the sorted entries and decompresses it anew on each
 * lookup; nothing is cached. A missing key and a damaged stream both come back as nullopt, while
 * an empty file comes back as an empty string.
 */
#include "shell/asset_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace velkor::app {

namespace {

// Output is taken from the decoder in pieces of this size.
constexpr std::size_t kDecodeChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decompress_brotli(std::string_view stream) {
  // The deleter frees the decoder on every return below, including the failures.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kDecodeChunk> chunk{};
  auto available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    // Appending comes before the result is examined because the last bytes can arrive together
    // with SUCCESS. With 1000 bytes of the chunk still free, 4096 - 1000 = 3096 bytes are added.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The decoder stops at the stream's end, so input left over means trailing bytes.
        if (available_in != 0) return std::nullopt;
        return out;
      default:
        // Malformed, or the whole input was given and the stream wants more: it ended early.
        return std::nullopt;
    }
  }
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const auto found =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (found == entries_.end() || found->key != key) return std::nullopt;
  return decompress_brotli(found->compressed);
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view /*page_key*/) const {
  // Copies the views, not their text, which must still outlive the result.
  return {script_hashes_.begin(), script_hashes_.end()};
}

}  // namespace velkor::app
