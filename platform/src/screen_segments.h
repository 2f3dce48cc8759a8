#pragma once

// Shared-memory segments that the X server copies the screen into. A pool of them backs the pictures
// the screen source hands downstream, so that a whole frame goes from the server straight into the
// memory a frame carries, with no copy in this process. A segment's mapping lives as long as the
// last frame around it, whatever the capture does meanwhile: the server lets go of every segment
// when the pool ends, and a segment still held downstream is unmapped with its last frame.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <gst/gst.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/x11_errors.h"

namespace velkor::platform {

// A segment of `size` bytes, mapped here and attached to the connection's server; none when the
// server cannot share memory with this process (another host, no MIT-SHM) or the system has none
// left. It goes from the system with its last detach, even if this process dies.
std::optional<XShmSegmentInfo> attach_segment(XConnection& connection, std::size_t size);

// Unmaps a segment from this process (the server's side is the caller's).
void unmap_segment(XShmSegmentInfo& segment);

class SegmentPool {
 public:
  // Segments of `size` bytes each, at most `most` of them at once.
  SegmentPool(XConnection& connection, std::size_t size, std::size_t most);
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;
  // The server lets go of every segment; those that frames downstream still hold stay mapped until
  // the last of them goes. The connection must still be open.
  ~SegmentPool();

  // Writable memory around a segment that nothing holds, one made when fewer than `most` exist;
  // null when none is idle and no more can be made (after a segment could not be made once, none is
  // made again). The segment is idle again once the memory goes.
  GstMemory* take();

  // The segment under `memory` when it is this pool's own (the server can copy into it), else null.
  XShmSegmentInfo* segment_of(GstMemory* memory) const;

  std::size_t size() const { return size_; }

 private:
  struct Shared;
  struct Lease;

  XConnection& connection_;
  std::size_t size_;
  std::size_t most_;
  bool refused_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::platform
