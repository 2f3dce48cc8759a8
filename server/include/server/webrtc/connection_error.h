// How a viewer connection fails at its boundary: the WebRTC stack, a track, a data channel or one
// of the connection's tasks. The detail is the failing part's own text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace velkor::server {

enum class ConnectionErrorKind { kFailed };
std::string_view kind_text(ConnectionErrorKind kind);
using ConnectionError = common::Error<ConnectionErrorKind>;

inline std::unexpected<ConnectionError> connection_failure(std::string detail) {
  return common::fail(ConnectionErrorKind::kFailed, std::move(detail));
}

}  // namespace velkor::server
