// The X error dispatcher: Xlib's process-wide error and I/O-error handlers, routed by connection.
#include "platform/x11_errors.h"

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/log.h"

namespace velkor::platform {
namespace {

auto x11_log() {
  return common::logger(kX11LogTarget);
}

struct Entry {
  XErrorCallback on_error;
  XLostCallback on_lost;
  std::atomic<bool> lost_reported{false};
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<_XDisplay*, std::shared_ptr<Entry>> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<Entry> find_entry(_XDisplay* display) {
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  const auto it = reg.entries.find(display);
  return it == reg.entries.end() ? nullptr : it->second;
}

int dispatch_error(Display* display, XErrorEvent* event) {
  std::array<char, 256> text{};
  XGetErrorText(display, event->error_code, text.data(), static_cast<int>(text.size()));
  XProtocolError error{.error_code = event->error_code,
                       .request_code = event->request_code,
                       .minor_code = event->minor_code,
                       .resource_id = event->resourceid,
                       .serial = event->serial,
                       .text = text.data()};
  const auto entry = find_entry(display);
  if (!entry) {
    x11_log()->warn("X error on a connection nobody registered: {} (request {}, minor {}, resource {:#x})",
                    error.text, error.request_code, error.minor_code, error.resource_id);
    return 0;
  }
  if (entry->on_error) entry->on_error(error);
  return 0;
}

// Called by Xlib after the I/O-error handler has returned, instead of exit(): the connection is
// marked broken by Xlib and refuses further requests; its owner learns of it here.
void connection_lost(Display* display, void*) {
  // Xlib took the display's user lock for the exit that no longer follows; holding it would block
  // every other thread that touches the display, XCloseDisplay included (a task may resume on
  // another thread of the pool).
  XUnlockDisplay(display);
  const auto entry = find_entry(display);
  if (!entry || entry->lost_reported.exchange(true)) return;
  x11_log()->warn("X server connection lost");
  if (entry->on_lost) entry->on_lost();
}

// Xlib reads a display's exit handler before it calls this, so the loss of a connection that was
// never registered (those GStreamer's X elements open themselves) still ends in Xlib's exit.
int dispatch_io_error(Display* display) {
  if (!find_entry(display)) x11_log()->error("X server connection lost on a connection nobody registered");
  return 0;
}

}  // namespace

void install_x_error_dispatcher() {
  static std::mutex install_mutex;
  const std::lock_guard lock(install_mutex);
  XSetErrorHandler(dispatch_error);
  XSetIOErrorHandler(dispatch_io_error);
}

XErrorRegistration::XErrorRegistration(XErrorRegistration&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), token_(std::exchange(other.token_, nullptr)) {}

XErrorRegistration& XErrorRegistration::operator=(XErrorRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    display_ = std::exchange(other.display_, nullptr);
    token_ = std::exchange(other.token_, nullptr);
  }
  return *this;
}

XErrorRegistration::~XErrorRegistration() {
  reset();
}

void XErrorRegistration::reset() {
  if (display_ == nullptr) return;
  auto& reg = registry();
  const std::lock_guard lock(reg.mutex);
  const auto it = reg.entries.find(std::exchange(display_, nullptr));
  if (it != reg.entries.end() && it->second.get() == token_) reg.entries.erase(it);
}

XErrorRegistration register_x_display(_XDisplay* display, XErrorCallback on_error, XLostCallback on_lost) {
  install_x_error_dispatcher();
  auto entry = std::make_shared<Entry>();
  entry->on_error = std::move(on_error);
  entry->on_lost = std::move(on_lost);
  const void* token = entry.get();
  {
    auto& reg = registry();
    const std::lock_guard lock(reg.mutex);
    reg.entries[display] = std::move(entry);
  }
  XSetIOErrorExitHandler(display, connection_lost, nullptr);
  return XErrorRegistration(display, token);
}

struct XConnection::State {
  std::mutex mutex;
  std::optional<XProtocolError> first_error;
  std::atomic<bool> lost{false};
};

XConnection::XConnection(_XDisplay* display, std::shared_ptr<State> state)
    : display_(display), state_(std::move(state)) {
  registration_ = register_x_display(
      display_,
      [state = state_](const XProtocolError& error) {
        const std::lock_guard lock(state->mutex);
        if (!state->first_error) state->first_error = error;
      },
      [state = state_] { state->lost = true; });
}

std::string_view kind_text(XConnectionErrorKind kind) {
  return kind == XConnectionErrorKind::kLost ? "X server connection lost" : "";
}

std::expected<std::unique_ptr<XConnection>, XConnectionError> XConnection::open(std::string_view name) {
  // Installed before the first connection exists, so no error of it meets Xlib's default handler.
  install_x_error_dispatcher();
  const std::string display_name(name);
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) {
    const char* shown = display_name.empty() ? XDisplayName(nullptr) : display_name.c_str();
    return common::fail(XConnectionErrorKind::kNotOpened,
                        "cannot open X display " + std::string(shown != nullptr ? shown : ""));
  }
  return std::unique_ptr<XConnection>(new XConnection(display, std::make_shared<State>()));
}

XConnection::~XConnection() {
  // Closing a lost connection meets the loss once more: while registered, that is the loss already
  // reported, not one on a connection nobody knows. A display opened meanwhile at the same address
  // holds a registration of its own, which this reset leaves alone.
  XCloseDisplay(display_);
  registration_.reset();
}

bool XConnection::lost() const {
  return state_->lost;
}

std::optional<XProtocolError> XConnection::take_error() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->first_error, std::nullopt);
}

std::expected<void, XConnectionError> XConnection::sync() {
  if (!lost()) XSync(display_, False);
  if (lost()) return common::fail(XConnectionErrorKind::kLost);
  return {};
}

}  // namespace velkor::platform
