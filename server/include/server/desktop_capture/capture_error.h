// How desktop capture fails at its boundary: starting, a configuration it was asked to apply, or an
// element it could not make.
#pragma once

#include <string_view>

#include "common/error.h"

namespace velkor::server {

enum class CaptureErrorKind {
  kNoPipeline,          // "no video pipeline is running"
  kNoEncoderAvailable,  // "No video encoder available! Install GStreamer plugins."
  kNoEncoderStarted,    // "No video encoder could start the pipeline"
  kFailed,              // the detail says what failed
};
std::string_view kind_text(CaptureErrorKind kind);
using CaptureError = common::Error<CaptureErrorKind>;

}  // namespace velkor::server
