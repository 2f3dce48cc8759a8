/*
 * Turns still-capture errors into short readable messages, adding the pixel format's name when the
 * format is the problem.
 */
#include "server/still_capture/still_frame.h"

#include <gst/video/video.h>

#include <cctype>

namespace velkor::server {

namespace {

// A GStreamer format name in capitalised form: "NV12" → "Nv12", "Y444_10LE" → "Y44410le".
std::string capitalised_format_name(std::int32_t format) {
  const char* name = gst_video_format_to_string(static_cast<GstVideoFormat>(format));
  std::string out;
  // Set at the start and after each underscore, and cleared by any other character, digits
  // included: in "10LE" the "1" uses it up, which gives "10le".
  bool word_start = true;
  for (const char* c = name ? name : "UNKNOWN"; *c; ++c) {
    if (*c == '_') {
      word_start = true;
      continue;
    }
    // toupper and tolower are undefined for negative values, which a plain char may hold.
    const auto ch = static_cast<unsigned char>(*c);
    out.push_back(static_cast<char>(word_start ? std::toupper(ch) : std::tolower(ch)));
    word_start = false;
  }
  return out;
}

}  // namespace

std::string still_error_text(const StillError& error) {
  switch (error.kind) {
    case StillErrorKind::kNoFrame:
      return "no frame available";
    case StillErrorKind::kFrameTooLarge:
      return "frame too large";
    case StillErrorKind::kUnsupportedFormat:
      return "unsupported capture pixel format: " + capitalised_format_name(error.format);
    case StillErrorKind::kInvalidViewport:
      return "invalid viewport";
    case StillErrorKind::kEncodeFailed:
      return "image encode failed";
  }
  // Reached only for a kind value outside the cases above.
  return "image encode failed";
}

}  // namespace velkor::server
