/*
 * Inspects and drives an X display for tests. Each function except x_request_close runs a
 * command-line tool with DISPLAY set and, where a result is wanted, parses the text it prints;
 * x_request_close speaks Xlib over a connection of its own. Nothing is kept between calls. Window
 * ids travel as strings, from x_windows_named into x_window_info or x_request_close.
 */
#include "testing/x_tools.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <sstream>

#include "testing/process.h"

namespace velkor::testing {

namespace {

std::expected<std::string, std::string> on_display(const std::string& display,
                                                   std::vector<std::string> argv) {
  return run_tool(argv, {{"DISPLAY", display}});
}

// The number after "label:" on a line of xwininfo's report.
std::int32_t field(const std::string& report, const std::string& label) {
  // Takes the first match and is case-sensitive, which keeps "Width:" apart from the "Border
  // width:" line. A missing label gives 0, which a caller cannot tell from a real 0.
  const auto at = report.find(label);
  if (at == std::string::npos) return 0;
  // strtol skips the blanks after the label and stops at the first character that is not a digit.
  return static_cast<std::int32_t>(std::strtol(report.c_str() + at + label.size(), nullptr, 10));
}

}  // namespace

std::vector<std::string> x_windows_named(const std::string& display, const std::string& name) {
  // xdotool matches a regular expression; the title is quoted as one.
  std::string pattern = "^";
  // Escapes each special character, so the title "a.b (1)" becomes "^a\.b \(1\)$" and matches only
  // that whole title.
  for (const char c : name) {
    if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += "$";
  const auto found = on_display(display, {"xdotool", "search", "--name", pattern});
  std::vector<std::string> windows;
  if (!found) return windows;  // xdotool fails when nothing matches
  std::istringstream lines(*found);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) windows.push_back(line);
  }
  return windows;
}

std::expected<XWindowInfo, std::string> x_window_info(const std::string& display, const std::string& window) {
  auto report = on_display(display, {"xwininfo", "-id", window});
  if (!report) return std::unexpected(report.error());
  XWindowInfo info;
  // A mapped window whose parent is unmapped is reported as IsUnviewable and so counts as not
  // viewable.
  info.viewable = report->find("Map State: IsViewable") != std::string::npos;
  info.x = field(*report, "Absolute upper-left X:");
  info.y = field(*report, "Absolute upper-left Y:");
  info.width = field(*report, "Width:");
  info.height = field(*report, "Height:");
  return info;
}

std::expected<void, std::string> x_click(const std::string& display, std::int32_t x, std::int32_t y) {
  // One command does both steps, and --sync holds the click back until the pointer has moved.
  auto done = on_display(
      display, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> x_keys(const std::string& display, const std::vector<std::string>& keys) {
  // The keys go in one command, pressed in list order with 40 ms between them.
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "40"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto done = on_display(display, argv);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> x_request_close(const std::string& display, const std::string& window) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::unexpected("cannot open display " + display);
  // Ids are read as decimal, the form xdotool prints; one written as "0x..." would come out as 0.
  const Window target = std::strtoul(window.c_str(), nullptr, 10);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  // A WM_PROTOCOLS message carrying WM_DELETE_WINDOW asks the client to close the window itself,
  // so it can still save or refuse; the window is not destroyed from here.
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window. A zero result
  // means it could not be put in wire form; a nonzero one says nothing about how the client
  // reacts.
  const Status sent = XSendEvent(x, target, False, NoEventMask, &event);
  XSync(x, False);
  XCloseDisplay(x);
  if (sent == 0) return std::unexpected(std::string("the close request could not be sent"));
  return {};
}

std::expected<XPixel, std::string> x_pixel(const std::string& display, std::int32_t x, std::int32_t y) {
  auto pixels = x_pixels(display, x, y, 1, 1);
  if (!pixels) return std::unexpected(pixels.error());
  // front() is valid because x_pixels succeeds only with exactly width * height entries, here one.
  return pixels->front();
}

std::expected<std::vector<XPixel>, std::string> x_pixels(const std::string& display, std::int32_t x,
                                                         std::int32_t y, std::int32_t width,
                                                         std::int32_t height) {
  // ImageMagick's text form: a "# ImageMagick ..." line, then one "X,Y: (R,G,B)  #RRGGBB  srgb(...)" line
  // a pixel, row by row.
  auto text = on_display(display, {"import", "-window", "root", "-crop",
                                   std::to_string(width) + "x" + std::to_string(height) + "+" +
                                       std::to_string(x) + "+" + std::to_string(y),
                                   "-depth", "8", "txt:-"});
  if (!text) return std::unexpected(text.error());
  std::vector<XPixel> pixels;
  // line is the position of the newline before the row being read, so starting at the first
  // newline skips the header. A newline that ends the text has nothing after it and stops the
  // loop.
  for (std::size_t line = text->find('\n'); line != std::string::npos && line + 1 < text->size();
       line = text->find('\n', line + 1)) {
    const auto colon = text->find(':', line);
    const auto hash = colon == std::string::npos ? colon : text->find('#', colon);
    // A row without a full "#RRGGBB" ends the parsing, and the count check below turns that into
    // an error.
    if (hash == std::string::npos || hash + 7 > text->size()) break;
    // at is the offset of a digit pair after the hash: "#1A2B3C" gives 26, 43 and 60 for offsets
    // 0, 2 and 4.
    const auto channel = [&](std::size_t at) {
      return static_cast<int>(std::strtol(text->substr(hash + 1 + at, 2).c_str(), nullptr, 16));
    };
    pixels.push_back(XPixel{channel(0), channel(2), channel(4)});
  }
  // Catches output that is cut short or covers fewer pixels than asked, so callers can index the
  // result by row and column.
  if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::unexpected("unreadable pixels: " + text->substr(0, 200));
  }
  return pixels;
}

std::expected<void, std::string> x_screenshot(const std::string& display, const std::filesystem::path& png) {
  auto done = on_display(display, {"import", "-window", "root", png.string()});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace velkor::testing
