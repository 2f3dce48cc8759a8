#include "clipboard_capture/clipboard_fingerprint.h"

#include <array>
#include <bit>
#include <cstddef>

namespace velkor::server {
namespace {

// SipHash with one compression round per block and three finalisation rounds, keyed with zeros,
// fed in pieces so that the length prefix and the content need no joined copy.
class SipHash13 {
 public:
  void update(std::span<const std::uint8_t> bytes) {
    // Whole blocks straight from the input while no partial block is pending.
    while (length_ % 8 == 0 && bytes.size() >= 8) {
      std::uint64_t block = 0;
      for (std::size_t i = 0; i < 8; ++i) block |= std::uint64_t{bytes[i]} << (8 * i);
      compress(block);
      length_ += 8;
      bytes = bytes.subspan(8);
    }
    for (const auto byte : bytes) {
      pending_ |= std::uint64_t{byte} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(pending_);
        pending_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    compress(pending_ | (std::uint64_t{length_ & 0xff} << 56));
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t block) {
    v3_ ^= block;
    round();
    v0_ ^= block;
  }

  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  // The initial state for the key (0, 0).
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t pending_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::uint64_t clipboard_fingerprint(ClipboardKind kind, std::span<const std::uint8_t> content) {
  SipHash13 hash;
  const std::array<std::uint8_t, 1> kind_byte{static_cast<std::uint8_t>(kind)};
  hash.update(kind_byte);
  std::array<std::uint8_t, 8> length{};
  const std::uint64_t size = content.size();
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hash.update(length);
  hash.update(content);
  return hash.finish();
}

}  // namespace velkor::server
