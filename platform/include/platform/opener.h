#pragma once

// Opening web pages in the person's default browser (the sign-in's verification page, links of the
// interface).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velkor::platform {

// A text unfit to hand over, or a handler that could not be started; the detail is the whole sentence
// ("cannot start xdg-open: ...").
enum class OpenerErrorKind { kUnfitAddress, kHandlerFailed };
std::string_view kind_text(OpenerErrorKind kind);
using OpenerError = common::Error<OpenerErrorKind>;

// Hands a URL to the desktop's handler for web pages. `open_url` starts the handler and returns
// without waiting for the browser, so it may be called from any thread, the asynchronous workers
// included; several calls may run at once. Callers decide which URLs are fit to open; the opener
// only makes sure that the text reaches the handler as one URL and nothing else. What the handler
// (and the browser it starts) prints goes to the log, with the URL left out, never to the terminal.
class Opener {
 public:
  virtual ~Opener() = default;

  // Fails, opening nothing, when the text is empty, holds a NUL or begins with "-" (the handler
  // would read it as an option), or when the handler cannot be started. Error texts never repeat
  // the URL, which may carry a one-time code.
  virtual std::expected<void, OpenerError> open_url(std::string_view url) = 0;

  // The opener of this platform.
  static std::shared_ptr<Opener> create();
};

}  // namespace velkor::platform
