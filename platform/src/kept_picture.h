#pragma once

// A picture kept from frame to frame and handed downstream without a copy: each frame is a new buffer
// around the same memory, which is read-only to everyone else (a writer downstream gets a copy, as
// GStreamer does for shared memory). The next frame writes into it in place once nobody else holds
// it; while a frame is still held downstream, the next one starts from a copy, or from fresh memory
// when it is redone whole.

#include <gst/gst.h>

#include <cstring>
#include <utility>

namespace velkor::platform {

class KeptPicture {
 public:
  KeptPicture() = default;
  KeptPicture(const KeptPicture&) = delete;
  KeptPicture& operator=(const KeptPicture&) = delete;
  ~KeptPicture() { reset(); }

  void reset() {
    if (memory_ != nullptr) gst_memory_unref(std::exchange(memory_, nullptr));
  }

  // A new buffer around memory of `size` bytes that nothing else holds, writable, with the last
  // picture in it (`kept`) or not yet anything (a first picture, a new size). With `whole` the caller
  // rewrites all of it, so a picture still held downstream is left to it without a copy. New memory
  // comes from `make` (bytes -> GstMemory*, null when there is none). Null without memory.
  template <class Make>
  GstBuffer* next(gsize size, bool whole, bool& kept, Make&& make) {
    kept = memory_ != nullptr && gst_memory_get_sizes(memory_, nullptr, nullptr) == size &&
           (GST_MINI_OBJECT_REFCOUNT_VALUE(memory_) == 1 || !whole);
    if (!kept) {
      reset();
      memory_ = make(size);
      if (memory_ == nullptr) return nullptr;
    } else if (GST_MINI_OBJECT_REFCOUNT_VALUE(memory_) > 1 && !carry_on_in_copy(make(size), size)) {
      return nullptr;
    }
    GST_MINI_OBJECT_FLAG_UNSET(memory_, GST_MEMORY_FLAG_READONLY);
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_memory_ref(memory_));
    return buffer;
  }

  GstBuffer* next(gsize size, bool whole, bool& kept) { return next(size, whole, kept, system_memory); }

  static GstMemory* system_memory(gsize size) { return gst_allocator_alloc(nullptr, size, nullptr); }

  // The memory of the picture `next` last gave (the caller's buffer holds it).
  GstMemory* memory() const { return memory_; }

  // The picture `next` gave is done: read-only from here on.
  void seal() {
    if (memory_ != nullptr) GST_MINI_OBJECT_FLAG_SET(memory_, GST_MEMORY_FLAG_READONLY);
  }

 private:
  // A frame downstream still shows the picture: carry on in a copy and leave that frame its own.
  bool carry_on_in_copy(GstMemory* copy, gsize size) {
    if (copy == nullptr) return false;
    GstMapInfo from;
    GstMapInfo to;
    if (!gst_memory_map(memory_, &from, GST_MAP_READ)) {
      gst_memory_unref(copy);
      return false;
    }
    if (!gst_memory_map(copy, &to, GST_MAP_WRITE)) {
      gst_memory_unmap(memory_, &from);
      gst_memory_unref(copy);
      return false;
    }
    std::memcpy(to.data, from.data, size);
    gst_memory_unmap(copy, &to);
    gst_memory_unmap(memory_, &from);
    gst_memory_unref(std::exchange(memory_, copy));
    return true;
  }

  GstMemory* memory_ = nullptr;
};

}  // namespace velkor::platform
