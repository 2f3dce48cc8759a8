#pragma once

// What the media framework of this machine offers: which element factories are registered, which
// version of the framework runs, and whether a hardware video-acceleration device is present. The
// encoder catalogue reads it to decide which encoders it offers; tests replace it with a fake.

#include <compare>
#include <memory>
#include <string_view>

namespace velkor::platform {

// The media framework's run-time version (major.minor.micro.nano).
struct MediaRuntimeVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  unsigned nano = 0;
  auto operator<=>(const MediaRuntimeVersion&) const = default;
};

// Looks things up afresh at every call (plug-ins installed or removed while the program runs show
// up at the next call), keeps no state and may be called from any thread.
class ElementRegistry {
 public:
  virtual ~ElementRegistry() = default;

  // True when an element factory of that name is registered.
  virtual bool has_factory(std::string_view name) const = 0;

  virtual MediaRuntimeVersion runtime_version() const = 0;

  // True when the machine has a VA-API capable device (a DRM render node), which the VA encoders
  // need to open.
  virtual bool has_va_device() const = 0;

  // The registry of GStreamer, initialising GStreamer first when nothing did yet.
  static std::shared_ptr<const ElementRegistry> create();
};

}  // namespace velkor::platform
