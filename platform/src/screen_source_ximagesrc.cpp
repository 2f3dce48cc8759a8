// The X11 screen source: ximagesrc cut to one monitor by its start and end coordinates (the end
// inclusive), which is how video, cursor and input agree on the monitor from the first frame.
#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/screen_source.h"

namespace velkor::platform {
namespace {

constexpr const char* kXimageSourceFactory = "ximagesrc";

std::expected<void, std::string> check_rect(const ScreenRect& rect) {
  // Root-window coordinates start at 0; the inclusive end must fit ximagesrc's unsigned properties.
  constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
  if (rect.width <= 0 || rect.height <= 0 || rect.left < 0 || rect.top < 0 ||
      static_cast<std::int64_t>(rect.left) + rect.width > kMax ||
      static_cast<std::int64_t>(rect.top) + rect.height > kMax) {
    return std::unexpected("screen rectangle " + std::to_string(rect.width) + "x" +
                           std::to_string(rect.height) + "+" + std::to_string(rect.left) + "+" +
                           std::to_string(rect.top) + " cannot be captured");
  }
  return {};
}

void aim(GstElement* element, const ScreenRect& rect) {
  g_object_set(element, "startx", static_cast<guint>(rect.left), "starty", static_cast<guint>(rect.top),
               "endx", static_cast<guint>(rect.left + rect.width - 1), "endy",
               static_cast<guint>(rect.top + rect.height - 1), nullptr);
}

class XImageScreenSource final : public ScreenSource {
 public:
  std::expected<GstElement*, std::string> make_element(std::string_view name,
                                                       const ScreenRect& rect) override {
    if (auto ok = check_rect(rect); !ok) return std::unexpected(ok.error());
    const std::string element_name(name);
    GstElement* element = gst_element_factory_make(kXimageSourceFactory, element_name.c_str());
    if (!element) return std::unexpected(std::string("unable to make ") + kXimageSourceFactory + " element");
    // The pointer is sent apart as cursor data; damage tracking would hand out partial frames.
    g_object_set(element, "show-pointer", FALSE, "use-damage", FALSE, "do-timestamp", TRUE, nullptr);
    aim(element, rect);
    return element;
  }

  std::expected<void, std::string> point_at(GstElement* element, const ScreenRect& rect) override {
    if (auto ok = check_rect(rect); !ok) return ok;
    aim(element, rect);
    return {};
  }
};

}  // namespace

std::shared_ptr<ScreenSource> ScreenSource::create() {
  return std::make_shared<XImageScreenSource>();
}

}  // namespace velkor::platform
