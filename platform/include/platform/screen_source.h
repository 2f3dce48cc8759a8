#pragma once

// The screen as a GStreamer source element: the video pipeline's first element, showing one
// rectangle of the desktop (one monitor) as raw frames at that rectangle's size.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct _GstElement;
struct _GstMessage;

namespace velkor::platform {

// A rectangle of the desktop in root-window pixels: the monitor being captured.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The action signal of a source element that asks it for a frame now, though the screen may not have
// changed (a viewer waits for a keyframe). Emitted from any thread.
inline constexpr const char* kRequestFrameSignal = "request-frame";

// Asks `element` for a frame now when it is a source that gives frames on demand; does nothing for
// any other element. Any thread.
void request_screen_frame(_GstElement* element);

// Whether `message` is the error by which a source of this platform says its display is gone (the X
// server lost, or none to be opened): nothing that building the pipeline again could mend. Any thread.
bool is_display_gone(_GstMessage* message);

// A rectangle that cannot be captured, an element that could not be made, or an element this source
// did not make; the detail is the whole sentence ("screen rectangle 0x0+0+0 cannot be captured").
enum class ScreenSourceErrorKind { kUncapturableRect, kElementNotMade, kForeignElement };
std::string_view kind_text(ScreenSourceErrorKind kind);
using ScreenSourceError = common::Error<ScreenSourceErrorKind>;

// Makes and re-aims the capture source. The element has a static "src" pad giving raw video (BGRx on
// X11) at the rectangle's size, time-stamped with the pipeline clock, without the pointer drawn in
// (the cursor travels on its own channel). It is live and gives a frame when the rectangle changed,
// when asked for one (`kRequestFrameSignal`) and once a second on a still screen, never faster than
// the negotiated frame rate; a lost display ends its stream with an error that `is_display_gone`
// tells apart from every other failure. Calls may come from any thread; `point_at` takes effect the
// next time the element starts, so the caller sets its pipeline to NULL around it.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // A new element named `name` (a floating reference, as element factories give), or why none
  // could be made. A rectangle with no area is refused.
  virtual std::expected<_GstElement*, ScreenSourceError> make_element(std::string_view name,
                                                                      const ScreenRect& rect) = 0;

  // A new converter named `name` for the elements this source makes: it turns their frames into the
  // raw format downstream asks for (I420 or NV12, as the encoders take) and redoes only the parts of a
  // frame that changed since the frame before it; other frames and formats pass through unchanged.
  virtual std::expected<_GstElement*, ScreenSourceError> make_converter(std::string_view name) = 0;

  // Re-aims an element this source made at `rect`; refused for a rectangle with no area.
  virtual std::expected<void, ScreenSourceError> point_at(_GstElement* element, const ScreenRect& rect) = 0;

  // The screen source of this platform.
  static std::shared_ptr<ScreenSource> create();
};

}  // namespace velkor::platform
