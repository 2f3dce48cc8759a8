#pragma once

// X11 errors for every X client of the agent. Xlib keeps one error handler for the whole process
// (and GStreamer's ximagesrc swaps it for a moment during its shared-memory check), and its
// default handlers end the process. So one dispatcher is installed for the process, and each
// thread or task that owns a connection registers it with its own handlers: an X error on one
// connection reaches that connection's handler only, and a lost X server costs the connections to
// it, never the agent.
//
// `_XDisplay` is Xlib's own name of the `Display` structure, so a `Display*` converts to and from
// `_XDisplay*` without a cast; the X headers stay out of code that only passes connections along.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct _XDisplay;

namespace velkor::platform {

// One X protocol error as the server reported it.
struct XProtocolError {
  std::uint8_t error_code = 0;
  std::uint8_t request_code = 0;
  std::uint8_t minor_code = 0;
  std::uint64_t resource_id = 0;
  std::uint64_t serial = 0;
  std::string text;  // Xlib's description of error_code, e.g. "BadWindow (invalid Window parameter)"
  bool operator==(const XProtocolError&) const = default;
};

// Called on the thread that made the failing request, from inside Xlib: a handler must not make
// requests on the connection the error came from.
using XErrorCallback = std::function<void(const XProtocolError&)>;
// Called once when the connection to the X server is lost (server gone, socket broken). Xlib
// refuses further requests on it; its owner closes it (from any thread) and may open a new one.
using XLostCallback = std::function<void()>;

// Installs the process-wide dispatcher (again, should anyone have replaced it). Idempotent and
// cheap; registering a display does it too. Protocol errors of connections that nobody registered
// (those that GStreamer's X elements open themselves) are logged and otherwise ignored; the loss of
// such a connection is logged, then Xlib ends the process as before, since only a registered
// display carries the handler that prevents it.
void install_x_error_dispatcher();

// A display's registration with the dispatcher; unregisters when destroyed. Move-only.
class XErrorRegistration {
 public:
  XErrorRegistration() = default;
  // `token` tells this registration from a later one of the same display.
  XErrorRegistration(_XDisplay* display, const void* token) : display_(display), token_(token) {}
  XErrorRegistration(XErrorRegistration&& other) noexcept;
  XErrorRegistration& operator=(XErrorRegistration&& other) noexcept;
  XErrorRegistration(const XErrorRegistration&) = delete;
  XErrorRegistration& operator=(const XErrorRegistration&) = delete;
  ~XErrorRegistration();

  void reset();

 private:
  _XDisplay* display_ = nullptr;
  const void* token_ = nullptr;
};

// Routes the errors of `display` to `on_error` and its loss to `on_lost` (either may be empty).
// A later registration of the same display replaces this one. The registration must end before
// the display is closed (a new connection may get the same address).
[[nodiscard]] XErrorRegistration register_x_display(_XDisplay* display, XErrorCallback on_error,
                                                    XLostCallback on_lost);

// A display that cannot be opened (the detail says which: "cannot open X display :3"), or a server that
// is gone ("X server connection lost").
enum class XConnectionErrorKind { kNotOpened, kLost };
std::string_view kind_text(XConnectionErrorKind kind);
using XConnectionError = common::Error<XConnectionErrorKind>;

// An X connection owned by one thread or task, registered with the dispatcher for its whole life.
// It records the first error since the last `take_error` and whether the server was lost.
class XConnection {
 public:
  // Opens `name` (DISPLAY when empty); fails with "cannot open X display {name}".
  static std::expected<std::unique_ptr<XConnection>, XConnectionError> open(std::string_view name = {});

  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  _XDisplay* display() const { return display_; }
  bool lost() const;
  // The first error recorded since the last call, and forgets the others.
  std::optional<XProtocolError> take_error();
  // Waits until the server has handled every request made so far (so that their errors have been
  // recorded); fails with "X server connection lost" when the connection is gone.
  std::expected<void, XConnectionError> sync();

 private:
  struct State;
  XConnection(_XDisplay* display, std::shared_ptr<State> state);

  _XDisplay* display_ = nullptr;
  std::shared_ptr<State> state_;
  XErrorRegistration registration_;
};

// The log target of the dispatcher.
inline constexpr std::string_view kX11LogTarget = "velkor_platform::x11";

}  // namespace velkor::platform
