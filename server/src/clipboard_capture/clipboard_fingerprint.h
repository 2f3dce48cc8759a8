#pragma once

// Change detection of the host clipboard: a 64-bit fingerprint of what was read.

#include <cstdint>
#include <span>
#include <string_view>

namespace velkor::server {

enum class ClipboardKind : std::uint8_t { kText = 0, kImage = 1 };

// SipHash-1-3 with the all-zero key over the kind byte, the content length as a 64-bit
// little-endian number and the content (UTF-8 text, or RGBA pixels; width and height not included).
std::uint64_t clipboard_fingerprint(ClipboardKind kind, std::span<const std::uint8_t> content);

inline std::uint64_t clipboard_fingerprint(ClipboardKind kind, std::string_view content) {
  return clipboard_fingerprint(
      kind,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace velkor::server
