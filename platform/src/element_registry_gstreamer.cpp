// The element registry of GStreamer, and VA-API devices as DRM render nodes under /dev/dri.
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/element_registry.h"

namespace velkor::platform {
namespace {

// Where the kernel puts the DRM render nodes (renderD128, renderD129, ...) that VA-API drivers open.
constexpr std::string_view kDriDirectory = "/dev/dri";
constexpr std::string_view kRenderNodePrefix = "renderD";

// A render node this process may open for reading and writing, which is what a VA display needs.
bool is_usable_render_node(const std::filesystem::directory_entry& entry) {
  if (!entry.path().filename().string().starts_with(kRenderNodePrefix)) return false;
  struct stat info{};
  if (::stat(entry.path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  return ::access(entry.path().c_str(), R_OK | W_OK) == 0;
}

class GstElementRegistry final : public ElementRegistry {
 public:
  bool has_factory(std::string_view name) const override {
    const std::string owned(name);
    GstElementFactory* factory = gst_element_factory_find(owned.c_str());
    if (factory == nullptr) return false;
    gst_object_unref(factory);
    return true;
  }

  MediaRuntimeVersion runtime_version() const override {
    guint major = 0, minor = 0, micro = 0, nano = 0;
    gst_version(&major, &minor, &micro, &nano);
    return {major, minor, micro, nano};
  }

  bool has_va_device() const override {
    std::error_code error;
    for (std::filesystem::directory_iterator it(kDriDirectory, error), end; !error && it != end;
         it.increment(error)) {
      if (is_usable_render_node(*it)) return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<const ElementRegistry> ElementRegistry::create() {
  // A lookup before initialisation finds nothing (and warns); gst_init_check is a no-op once done.
  if (!gst_is_initialized()) gst_init_check(nullptr, nullptr, nullptr);
  return std::make_shared<GstElementRegistry>();
}

}  // namespace velkor::platform
