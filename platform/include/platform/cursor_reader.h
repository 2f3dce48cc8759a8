#pragma once

// The pointer's cursor: its image as straight RGBA, its hotspot and the pointer position, read
// through XFixes on an X connection of the reader's own. One reader is used by one thread or task at
// a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velkor::platform {

struct CursorImage {
  std::uint64_t id = 0;  // the server's serial of the cursor image: equal ids, equal images
  std::int32_t hotx = 0;
  std::int32_t hoty = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The pointer (the hotspot) in root-window pixels.
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  std::vector<std::uint8_t> rgba;  // width x height pixels, rows top to bottom, R G B A
};

// XFixes pixels (premultiplied ARGB in the low 32 bits of each `unsigned long`) as straight RGBA,
// 4 bytes a pixel. A colour above its alpha, which premultiplication rules out, is held at 255.
std::vector<std::uint8_t> premultiplied_argb_to_rgba(std::span<const unsigned long> pixels);

// How reading the cursor fails: no display or no XFixes (the detail is the whole sentence), a lost
// server, a cursor the server would not give, or one too small to show.
enum class CursorReaderErrorKind {
  kUnavailable,
  kLost,        // "X server connection lost"
  kUnreadable,  // "cannot read the cursor image"
  kTooSmall,    // "Invalid icon: too small"
};
std::string_view kind_text(CursorReaderErrorKind kind);
using CursorReaderError = common::Error<CursorReaderErrorKind>;

class CursorReader {
 public:
  // Opens `display_name` (DISPLAY when empty); fails when it cannot be opened or lacks XFixes.
  static std::expected<std::unique_ptr<CursorReader>, CursorReaderError> create(
      std::string_view display_name = {});

  virtual ~CursorReader() = default;

  // The current cursor. Fails with "Invalid icon: too small" for an image below 4 pixels, and when
  // the server cannot answer.
  virtual std::expected<CursorImage, CursorReaderError> capture() = 0;
  // The X server connection was lost: make a new reader.
  virtual bool lost() const = 0;
};

}  // namespace velkor::platform
