/*
 * Covers the screen with a window that shows a given RGBA image as its pointer cursor. The image
 * is checked against its stated size, turned into a premultiplied 32-bit pixmap, wrapped as a
 * Render picture and made into a cursor, which the window is given before it is mapped. The window
 * and cursor last until the object is destroyed, and are freed over the same connection that made
 * them.
 */
#include "testing/x_cursor_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "platform/x11_errors.h"

namespace velkor::testing {

struct XCursorWindow::Impl {
  std::unique_ptr<platform::XConnection> connection;
  // Borrowed from connection, so it is valid only while that lives.
  Display* display = nullptr;
  Window window = 0;
  Cursor cursor = 0;
};

namespace {

// The image as a 32-bit pixmap of premultiplied ARGB pixels.
Pixmap premultiplied_pixmap(Display* display, Window root, const XCursorImage& cursor) {
  const auto width = static_cast<unsigned>(cursor.width);
  const auto height = static_cast<unsigned>(cursor.height);
  const Pixmap pixmap = XCreatePixmap(display, root, width, height, 32);
  // Created without data because Xlib works out bytes_per_line here, and the buffer below is sized
  // from it.
  XImage* image = XCreateImage(display, nullptr, 32, ZPixmap, 0, nullptr, width, height, 32, 0);
  // Must come from the malloc family: XDestroyImage releases the buffer together with the image.
  image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line), height));
  for (int y = 0; y < cursor.height; ++y) {
    for (int x = 0; x < cursor.width; ++x) {
      const auto* p = &cursor.rgba[static_cast<std::size_t>(y * cursor.width + x) * 4];
      // Scales a colour by its alpha and rounds: 200 at alpha 128 gives 200 * 128 / 255 = 100.4,
      // so 100. Alpha 255 leaves the colour as it is and alpha 0 makes it 0.
      const auto premultiply = [a = p[3]](std::uint8_t c) {
        return static_cast<unsigned long>(std::lround(c * a / 255.0));
      };
      // The pixel is passed as the number 0xAARRGGBB, and XPutPixel stores it in the byte order of
      // the image.
      XPutPixel(image, x, y,
                (static_cast<unsigned long>(p[3]) << 24) | (premultiply(p[0]) << 16) |
                    (premultiply(p[1]) << 8) | premultiply(p[2]));
    }
  }
  // Made on the pixmap rather than the root, because a GC works only with drawables of its own
  // depth, here 32.
  const GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(display, gc);
  XDestroyImage(image);
  return pixmap;
}

}  // namespace

std::expected<std::unique_ptr<XCursorWindow>, std::string> XCursorWindow::open(const std::string& display,
                                                                               const XCursorImage& image) {
  // The pixel loop indexes rgba without further checks, so it relies on exactly four bytes a
  // pixel: a 2 by 3 image needs 24.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected("the cursor image does not match its size");
  auto connection = platform::XConnection::open(display);
  if (!connection) return std::unexpected(connection.error().text());
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  Display* x = impl->connection->display();
  impl->display = x;
  const Window root = DefaultRootWindow(x);
  const int screen = DefaultScreen(x);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  impl->window = XCreateWindow(x, root, 0, 0, DisplayWidth(x, screen), DisplayHeight(x, screen), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  const Pixmap pixmap = premultiplied_pixmap(x, root, image);
  const Picture picture =
      XRenderCreatePicture(x, pixmap, XRenderFindStandardFormat(x, PictStandardARGB32), 0, nullptr);
  impl->cursor = XRenderCreateCursor(x, picture, image.hot_x, image.hot_y);
  // The cursor no longer needs its source once created, so picture and pixmap can be released at
  // once.
  XRenderFreePicture(x, picture);
  XFreePixmap(x, pixmap);
  XDefineCursor(x, impl->window, impl->cursor);
  XMapRaised(x, impl->window);
  XSync(x, False);
  return std::unique_ptr<XCursorWindow>(new XCursorWindow(std::move(impl)));
}

XCursorWindow::XCursorWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XCursorWindow::~XCursorWindow() {
  // This body runs before impl_ is destroyed, so the connection is still there for both requests.
  XDestroyWindow(impl_->display, impl_->window);
  XFreeCursor(impl_->display, impl_->cursor);
}

}  // namespace velkor::testing
