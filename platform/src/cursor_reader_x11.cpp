// The cursor through XFixes (XFixesGetCursorImage).
#include "platform/cursor_reader.h"
#include "platform/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace velkor::platform {
namespace {

// Divides the alpha back out of one colour channel, rounding to nearest by adding half the
// divisor: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha must not be zero. A
// channel larger than its alpha would exceed 255, so 200 at alpha 100 (510) is clamped instead of
// wrapping in the cast.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

class XFixesCursorReader final : public CursorReader {
 public:
  explicit XFixesCursorReader(std::unique_ptr<XConnection> connection) : connection_(std::move(connection)) {}

  std::expected<CursorImage, CursorReaderError> capture() override {
    if (connection_->lost()) return common::fail(CursorReaderErrorKind::kLost);
    // The pixels sit in the same allocation as the image, so one XFree releases both; they must be
    // converted before this pointer goes out of scope.
    std::unique_ptr<XFixesCursorImage, decltype(&XFree)> image(XFixesGetCursorImage(connection_->display()),
                                                               &XFree);
    // The loss is checked again because the connection may have dropped during the request itself;
    // only a live connection makes this an unreadable image.
    if (!image) {
      return common::fail(connection_->lost() ? CursorReaderErrorKind::kLost
                                              : CursorReaderErrorKind::kUnreadable);
    }
    // 32-bit arithmetic, as the image's own fields are 16-bit.
    const std::int32_t width = image->width;
    const std::int32_t height = image->height;
    // Four bytes per pixel, so at least four pixels are needed: 1x3 gives 12 and is refused, 2x2
    // gives 16 and passes.
    if (width * height * 4 < 16) return common::fail(CursorReaderErrorKind::kTooSmall);
    return CursorImage{
        .id = image->cursor_serial,
        .hotx = image->xhot,
        .hoty = image->yhot,
        .width = width,
        .height = height,
        .pointer_x = image->x,
        .pointer_y = image->y,
        .rgba = premultiplied_argb_to_rgba({image->pixels, static_cast<std::size_t>(width) * height}),
    };
  }

  bool lost() const override { return connection_->lost(); }

 private:
  std::unique_ptr<XConnection> connection_;
};

}  // namespace

// Each element carries one ARGB pixel in its low 32 bits, even where unsigned long is 64 bits
// wide. The output is bytes in R, G, B, A order: 0x80400000 becomes 128, 0, 0, 128.
std::vector<std::uint8_t> premultiplied_argb_to_rgba(std::span<const unsigned long> pixels) {
  std::vector<std::uint8_t> rgba(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto argb = static_cast<std::uint32_t>(pixels[i] & 0xffffffffUL);
    const std::uint32_t alpha = argb >> 24;
    // Skipping also keeps a zero divisor out of unpremultiply; the vector starts zeroed, so the
    // pixel stays 0, 0, 0, 0.
    if (alpha == 0) continue;  // fully transparent: no colour to recover
    rgba[i * 4] = unpremultiply((argb >> 16) & 0xff, alpha);
    rgba[i * 4 + 1] = unpremultiply((argb >> 8) & 0xff, alpha);
    rgba[i * 4 + 2] = unpremultiply(argb & 0xff, alpha);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  return rgba;
}

std::string_view kind_text(CursorReaderErrorKind kind) {
  switch (kind) {
    // No fixed text here, since create() supplies the specific reason along with this kind.
    case CursorReaderErrorKind::kUnavailable:
      return "";
    case CursorReaderErrorKind::kLost:
      return "X server connection lost";
    case CursorReaderErrorKind::kUnreadable:
      return "cannot read the cursor image";
    case CursorReaderErrorKind::kTooSmall:
      return "Invalid icon: too small";
  }
  return "";
}

std::expected<std::unique_ptr<CursorReader>, CursorReaderError> CursorReader::create(
    std::string_view display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return common::fail(CursorReaderErrorKind::kUnavailable, connection.error().text());
  Display* display = (*connection)->display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // The version must be asked before any other XFixes request.
  if (!XFixesQueryExtension(display, &event_base, &error_base) ||
      !XFixesQueryVersion(display, &major, &minor) || major < 1) {
    return common::fail(CursorReaderErrorKind::kUnavailable, "the X server has no XFixes");
  }
  // The reader takes over the connection; on the earlier failure return it is destroyed with the
  // local.
  return std::make_unique<XFixesCursorReader>(std::move(*connection));
}

}  // namespace velkor::platform
