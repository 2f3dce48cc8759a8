// How the signaling client fails a subscription or a publish; the detail is the client's text (or
// that there is no connection).
#pragma once

#include <string_view>

#include "common/error.h"

namespace velkor::server {

enum class SignalingErrorKind { kClientFailed };
std::string_view kind_text(SignalingErrorKind kind);
using SignalingError = common::Error<SignalingErrorKind>;

}  // namespace velkor::server
