/*
 * Records the key presses, button presses and pointer motion that reach a full-screen window.
 * After open has mapped and focused the window, events are read only inside wait_for and settle,
 * which both go through drain and record into one list. events, typed_text and buttons look at
 * that list without reading new events, and clear empties it. keys_down, button_mask and
 * keyboard_mapping ask the server for its present state and ignore the list.
 */
#include "testing/x_event_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <array>
#include <clocale>

namespace velkor::testing {

struct XEventWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
  XIM im = nullptr;
  XIC ic = nullptr;
  std::vector<XRecordedEvent> events;

  // Frees in reverse order of creation: the input context belongs to the input method, and both
  // need the display. The checks cover an open that failed halfway.
  ~Impl() {
    if (ic != nullptr) XDestroyIC(ic);
    if (im != nullptr) XCloseIM(im);
    if (display != nullptr) {
      if (window != 0) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
  }

  void record(XEvent& event) {
    // The input method sees each event first. One it consumes, such as a dead key that starts a
    // composition, is not recorded.
    if (XFilterEvent(&event, None)) return;
    switch (event.type) {
      case MappingNotify:
        // A client that missed this would read keysyms of the old mapping.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress: {
        std::array<char, 64> buffer{};
        KeySym keysym = NoSymbol;
        Status status = 0;
        const int n = Xutf8LookupString(ic, &event.xkey, buffer.data(), static_cast<int>(buffer.size()),
                                        &keysym, &status);
        // The other statuses leave no usable text. On XBufferOverflow n is the size needed, which
        // exceeds the 64 bytes here, so it must not be used as a length. The key press is still
        // recorded, with empty text.
        const bool has_text = status == XLookupChars || status == XLookupBoth;
        events.push_back({XRecordedEvent::Kind::kKey,
                          has_text ? std::string(buffer.data(), static_cast<std::size_t>(n)) : "", 0,
                          event.xkey.x_root, event.xkey.y_root});
        break;
      }
      case ButtonPress:
        events.push_back({XRecordedEvent::Kind::kButton, "", event.xbutton.button, event.xbutton.x_root,
                          event.xbutton.y_root});
        break;
      case MotionNotify:
        events.push_back({XRecordedEvent::Kind::kMotion, "", 0, event.xmotion.x_root, event.xmotion.y_root});
        break;
      default:
        break;
    }
  }

  void drain() {
    // XPending also reads what has arrived on the socket, and XNextEvent is called only when
    // something is queued, so drain does not block.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      record(event);
    }
  }
};

XEventWindow::XEventWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XEventWindow::~XEventWindow() = default;

std::expected<std::unique_ptr<XEventWindow>, std::string> XEventWindow::open(
    const std::string& display_name) {
  // Xutf8LookupString produces UTF-8 only in a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // Selects the input method built into Xlib instead of an external one named by the environment.
  // It applies to the current locale, so it follows setlocale and precedes XOpenIM.
  XSetLocaleModifiers("@im=none");
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.c_str());
  if (impl->display == nullptr) return std::unexpected("cannot open X display " + display_name);
  Display* d = impl->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // StructureNotifyMask is what delivers the MapNotify that open waits for below.
  attributes.event_mask = KeyPressMask | ButtonPressMask | PointerMotionMask | StructureNotifyMask;
  impl->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                               static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  impl->im = XOpenIM(d, nullptr, nullptr, nullptr);
  if (impl->im == nullptr) return std::unexpected(std::string("no X input method"));
  impl->ic = XCreateIC(impl->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                       impl->window, XNFocusWindow, impl->window, nullptr);
  if (impl->ic == nullptr) return std::unexpected(std::string("no X input context"));
  XMapRaised(d, impl->window);
  // Focus can be set only on a viewable window; before that the server answers XSetInputFocus with
  // a BadMatch error. Other events that arrive during this wait are dropped.
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == impl->window) break;
  }
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  // X focus brings the key events to the window, while this tells the input context that it is the
  // one in use.
  XSetICFocus(impl->ic);
  XSync(d, False);
  return std::unique_ptr<XEventWindow>(new XEventWindow(std::move(impl)));
}

// Tests done on the whole list since the last clear, not just on new events. It is tested at least
// once, even with a zero timeout.
bool XEventWindow::wait_for(const std::function<bool(const std::vector<XRecordedEvent>&)>& done,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    impl_->drain();
    if (done(impl_->events)) return true;
    // The cast drops fractions, so less than one millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Sleeps until the socket is readable, but at most 100 ms at a time: with 250 ms left and
    // nothing arriving, the waits are 100, 100 and 50. The result is not needed, since drain finds
    // out what came.
    pollfd p{ConnectionNumber(impl_->display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
}

void XEventWindow::settle() {
  // A round trip: every event the server queued for this connection before it is in.
  XSync(impl_->display, False);
  impl_->drain();
}

const std::vector<XRecordedEvent>& XEventWindow::events() const {
  return impl_->events;
}

void XEventWindow::clear() {
  impl_->events.clear();
}

// Joins the text in order of arrival; keys without text, such as Shift, add nothing.
std::string XEventWindow::typed_text() const {
  std::string text;
  for (const auto& e : impl_->events) {
    if (e.kind == XRecordedEvent::Kind::kKey) text += e.text;
  }
  return text;
}

std::vector<unsigned> XEventWindow::buttons() const {
  std::vector<unsigned> out;
  for (const auto& e : impl_->events) {
    if (e.kind == XRecordedEvent::Kind::kButton) out.push_back(e.button);
  }
  return out;
}

std::vector<unsigned> XEventWindow::keys_down() {
  std::array<char, 32> keys{};
  XQueryKeymap(impl_->display, keys.data());
  std::vector<unsigned> down;
  // The server packs 256 keycodes into 32 bytes, lowest bit first: keycode 38 is bit 6 of byte 4.
  for (unsigned code = 0; code < 256; ++code) {
    if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1U) down.push_back(code);
  }
  return down;
}

unsigned XEventWindow::button_mask() {
  Window root = 0;
  Window child = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->display, DefaultRootWindow(impl_->display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // The mask also carries modifiers such as Shift, which are dropped here. Buttons 1 and 3 held
  // together give 0x100 | 0x400 = 0x500.
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

// Returns a flat table with per_code keysyms for each keycode, starting at the lowest one. With
// min_code 8 and per_code 7, keycode 10 starts at index (10 - 8) * 7 = 14.
std::vector<std::uint64_t> XEventWindow::keyboard_mapping() {
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(impl_->display, &min_code, &max_code);
  int per_code = 0;
  KeySym* syms =
      XGetKeyboardMapping(impl_->display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  std::vector<std::uint64_t> out(syms,
                                 syms + static_cast<std::ptrdiff_t>(max_code - min_code + 1) * per_code);
  XFree(syms);
  return out;
}

}  // namespace velkor::testing
