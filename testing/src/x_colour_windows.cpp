/*
 * Opens one X connection, creates a window with a plain background colour for each given rectangle
 * and maps them in list order, so a later rectangle covers an earlier one where they overlap. The
 * windows stay up as long as the returned object, whose Impl owns both them and the connection.
 */
#include "testing/x_colour_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velkor::testing {

struct XColourWindows::Impl {
  Display* display = nullptr;
  std::vector<Window> windows;

  // Also runs on the early error returns of open, where display may still be null. The windows
  // must go first, since destroying them needs the open connection.
  ~Impl() {
    if (display == nullptr) return;
    for (const Window window : windows) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
};

XColourWindows::XColourWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XColourWindows::~XColourWindows() = default;

std::expected<std::unique_ptr<XColourWindows>, std::string> XColourWindows::open(
    const std::string& display, const std::vector<XColourRect>& rects) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display.c_str());
  if (impl->display == nullptr) return std::unexpected("cannot open display " + display);
  Display* d = impl->display;
  const int screen = DefaultScreen(d);
  XVisualInfo visual{};
  if (XMatchVisualInfo(d, screen, 24, TrueColor, &visual) == 0)
    return std::unexpected("no 24-bit TrueColor visual");
  for (const auto& rect : rects) {
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving, resizing or framing the window.
    attributes.override_redirect = True;
    attributes.background_pixel = rect.rgb;  // a 24-bit TrueColor pixel is 0xRRGGBB on Xvfb
    const Window window =
        XCreateWindow(d, RootWindow(d, screen), rect.left, rect.top, static_cast<unsigned>(rect.width),
                      static_cast<unsigned>(rect.height), 0, 24, InputOutput, visual.visual,
                      CWOverrideRedirect | CWBackPixel, &attributes);
    impl->windows.push_back(window);
    XMapRaised(d, window);
  }
  // Makes the server work through the creations and mappings before open returns.
  XSync(d, False);
  return std::unique_ptr<XColourWindows>(new XColourWindows(std::move(impl)));
}

}  // namespace velkor::testing
