/*
 * Moves the pointer of a display with synthetic XTEST motion over a connection kept for the life
 * of the object. A connection failure is reported by open as text.
 */
#include "testing/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <utility>

#include "platform/x11_errors.h"

namespace velkor::testing {

struct XPointer::Impl {
  std::unique_ptr<platform::XConnection> connection;
};

std::expected<std::unique_ptr<XPointer>, std::string> XPointer::open(const std::string& display) {
  auto connection = platform::XConnection::open(display);
  if (!connection) return std::unexpected(connection.error().text());
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(*connection);
  return std::unique_ptr<XPointer>(new XPointer(std::move(impl)));
}

XPointer::XPointer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XPointer::~XPointer() = default;

void XPointer::move_to(std::int32_t x, std::int32_t y) {
  Display* display = impl_->connection->display();
  // Screen -1 means the one the pointer is on; x and y are absolute positions there, not offsets.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  // Returns only after the server has processed the motion.
  XSync(display, False);
}

}  // namespace velkor::testing
