// How input injection fails at its boundary: a viewer's or a request's action refused, or the
// desktop's input back end not serving.
#pragma once

#include <string_view>

#include "common/error.h"

namespace velkor::server {

enum class InputErrorKind {
  kInvalidAction,       // the detail says why the action cannot be injected
  kBackendUnavailable,  // "the input back end is unavailable on this display"
  kPointerUnreadable,   // "could not read the pointer position", with the back end's reason
  kInjectorFailed,      // making an injector failed; the detail is the back end's text
};
std::string_view kind_text(InputErrorKind kind);
using InputError = common::Error<InputErrorKind>;

}  // namespace velkor::server
