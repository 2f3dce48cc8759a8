#include "screen_segments.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkor::platform {

std::optional<XShmSegmentInfo> attach_segment(XConnection& connection, std::size_t size) {
  Display* display = connection.display();
  if (connection.lost() || !XShmQueryExtension(display)) return std::nullopt;
  XShmSegmentInfo segment{};
  segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment.shmid < 0) return std::nullopt;
  void* address = shmat(segment.shmid, nullptr, 0);
  // Marked for removal at once: it goes with the last detach, even if this process dies.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return std::nullopt;
  segment.shmaddr = static_cast<char*>(address);
  segment.readOnly = False;
  if (!XShmAttach(display, &segment) || !connection.sync() || connection.take_error()) {
    unmap_segment(segment);
    return std::nullopt;
  }
  return segment;
}

void unmap_segment(XShmSegmentInfo& segment) {
  if (segment.shmaddr != nullptr) shmdt(std::exchange(segment.shmaddr, nullptr));
}

struct SegmentPool::Shared {
  std::mutex mutex;
  bool open = true;
  // Every segment while the pool is open; then only those still held downstream exist, each owned
  // by the memory around it.
  std::vector<std::unique_ptr<XShmSegmentInfo>> all;
  std::vector<XShmSegmentInfo*> idle;
};

// What a frame's memory holds of its segment; also the memory's mark that the segment is a pool's.
struct SegmentPool::Lease {
  std::shared_ptr<Shared> home;
  XShmSegmentInfo* segment = nullptr;
};

namespace {

GQuark lease_quark() {
  static const GQuark quark = g_quark_from_static_string("velkor-screen-segment");
  return quark;
}

}  // namespace

SegmentPool::SegmentPool(XConnection& connection, std::size_t size, std::size_t most)
    : connection_(connection), size_(size), most_(most), shared_(std::make_shared<Shared>()) {}

SegmentPool::~SegmentPool() {
  const std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  for (auto& segment : shared_->all) {
    if (!connection_.lost()) XShmDetach(connection_.display(), segment.get());
    if (std::ranges::find(shared_->idle, segment.get()) != shared_->idle.end()) {
      unmap_segment(*segment);
    } else {
      // A frame downstream still holds it: the lease of its memory ends it.
      (void)segment.release();
    }
  }
  shared_->all.clear();
  shared_->idle.clear();
}

GstMemory* SegmentPool::take() {
  XShmSegmentInfo* segment = nullptr;
  {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      segment = shared_->idle.back();
      shared_->idle.pop_back();
    } else if (shared_->all.size() < most_ && !refused_) {
      auto attached = attach_segment(connection_, size_);
      // A system out of segments, or a server that takes no more, is not asked again every frame.
      refused_ = !attached;
      if (!attached) return nullptr;
      shared_->all.push_back(std::make_unique<XShmSegmentInfo>(*attached));
      segment = shared_->all.back().get();
    } else {
      return nullptr;
    }
  }
  auto* lease = new Lease{.home = shared_, .segment = segment};
  GstMemory* memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), segment->shmaddr, size_, 0,
                                             size_, lease, [](gpointer data) {
                                               const std::unique_ptr<Lease> ended(static_cast<Lease*>(data));
                                               Shared& shared = *ended->home;
                                               const std::lock_guard lock(shared.mutex);
                                               if (shared.open) {
                                                 shared.idle.push_back(ended->segment);
                                               } else {
                                                 unmap_segment(*ended->segment);
                                                 delete ended->segment;
                                               }
                                             });
  gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(memory), lease_quark(), lease, nullptr);
  return memory;
}

XShmSegmentInfo* SegmentPool::segment_of(GstMemory* memory) const {
  if (memory == nullptr) return nullptr;
  const auto* lease =
      static_cast<const Lease*>(gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(memory), lease_quark()));
  if (lease == nullptr || lease->home != shared_) return nullptr;
  return lease->segment;
}

}  // namespace velkor::platform
