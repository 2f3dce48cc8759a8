#pragma once
// The monitor that capture and viewer input refer to, one per served desktop: the selected monitor's
// index and its geometry behind a mutex, mirrored on a watch that desktop capture, cursor capture
// and input injection read. Every writer updates both under the mutex, so the watch never shows a
// geometry the record does not hold. The mutex is held only to copy or write the record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "desktop/capture_geometry.h"
#include "desktop/monitors.h"
#include "runtime/watch.h"

namespace velkor::server {

class CaptureGeometryRecord {
 public:
  struct Selected {
    std::size_t monitor = 0;  // position in the monitor enumeration
    desktop::CaptureGeometry geometry;
    bool operator==(const Selected&) const = default;
  };

  CaptureGeometryRecord(std::size_t monitor, const desktop::CaptureGeometry& geometry)
      : selected_{monitor, geometry}, watch_(runtime::make_watch(geometry).first) {}

  Selected snapshot() const {
    std::lock_guard lock(mu_);
    return selected_;
  }

  // Points the record at another monitor and tells every reader.
  void select(std::size_t monitor, const desktop::CaptureGeometry& geometry) {
    std::lock_guard lock(mu_);
    selected_ = {monitor, geometry};
    watch_.send(geometry);
  }

  // Sends the held geometry again, unchanged, so that every reader reads it anew.
  void republish() {
    std::lock_guard lock(mu_);
    watch_.send(selected_.geometry);
  }

  // Puts `previous` back when the record still holds `expected` (nothing changed it since); answers
  // whether it did.
  bool restore(const Selected& expected, const Selected& previous) {
    std::lock_guard lock(mu_);
    if (!(selected_ == expected)) return false;
    selected_ = previous;
    watch_.send(previous.geometry);
    return true;
  }

  // Capture settled on frames of `width` x `height` from the selected monitor: that is the monitor's
  // size now, and the capture size and scale follow from it; the monitor, its origin and its
  // enumeration index stay, so pointer positions keep landing on that monitor. Wakes the readers
  // only when the geometry changed; answers whether it did.
  bool follow_source_size(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(mu_);
    const desktop::CaptureGeometry& current = selected_.geometry;
    const desktop::CaptureGeometry resized = desktop::capture_geometry_for(desktop::Monitor{
        .width = clamp_to_int(width),
        .height = clamp_to_int(height),
        .left = current.monitor_left,
        .top = current.monitor_top,
        .index = current.monitor_index,
    });
    if (resized == current) return false;
    selected_.geometry = resized;
    watch_.send(resized);
    return true;
  }

  runtime::WatchReceiver<desktop::CaptureGeometry> subscribe() const { return watch_.subscribe(); }

 private:
  static std::int32_t clamp_to_int(std::uint32_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
  }

  mutable std::mutex mu_;
  Selected selected_;
  runtime::WatchSender<desktop::CaptureGeometry> watch_;
};

}  // namespace velkor::server
