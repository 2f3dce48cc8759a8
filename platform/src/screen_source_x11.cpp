// The X11 screen source: a live source element of the agent's own that copies one monitor's rectangle
// of the root window through shared memory. It hands out a frame only when X reports damage inside the
// rectangle, when asked for one (a viewer waiting for a keyframe) and once a second on a still screen,
// never faster than the negotiated frame rate: a still desktop costs next to nothing to capture and
// encode. Its X connection is the agent's own (registered with the X error dispatcher), so a lost X
// server ends the stream with an error instead of ending the process, and it never grabs the server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kept_picture.h"
#include "platform/screen_source.h"
#include "platform/x11_errors.h"
#include "screen_converter.h"
#include "screen_damage_meta.h"
#include "screen_segments.h"

namespace velkor::platform {
namespace {

// A still screen's frame is repeated this often, so that a viewer that lost one sees the picture again
// without asking and the encoder's rate control keeps a steady stream.
constexpr std::chrono::milliseconds kStillRepeat{1000};
// The frame rate a source without a downstream preference gives (the capture's default).
constexpr int kDefaultFrameRate = 30;
constexpr int kMaxFrameRate = 240;
constexpr const char* kLostText = "X server connection lost";
// The pictures in segments of their own at once: the one kept and those downstream still show. Past
// that, a picture is taken through the scratch segment into plain memory.
constexpr std::size_t kPictureSegments = 3;

std::expected<void, std::string> check_rect(const ScreenRect& rect) {
  // Root-window coordinates start at 0, and the rectangle's far edge must stay a 32-bit coordinate.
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

// The part of `damaged` (root-window pixels) inside `rect`, in the rectangle's own pixels; none when
// they do not meet.
std::optional<DamageRect> inside(const XRectangle& damaged, const ScreenRect& rect) {
  const std::int64_t left = std::max<std::int64_t>(damaged.x, rect.left);
  const std::int64_t top = std::max<std::int64_t>(damaged.y, rect.top);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{damaged.x} + damaged.width,
                                                    static_cast<std::int64_t>(rect.left) + rect.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{damaged.y} + damaged.height,
                                                     static_cast<std::int64_t>(rect.top) + rect.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return DamageRect{.x = static_cast<std::int32_t>(left - rect.left),
                    .y = static_cast<std::int32_t>(top - rect.top),
                    .width = static_cast<std::int32_t>(right - left),
                    .height = static_cast<std::int32_t>(bottom - top)};
}

// The changes waiting for the next frame: rectangles, or the whole frame once they are too many to be
// worth copying apart.
struct PendingDamage {
  std::vector<DamageRect> rects;
  bool whole = true;

  void add(const DamageRect& rect, const ScreenRect& frame) {
    if (whole) return;
    rects.push_back(rect);
    std::int64_t area = 0;
    for (const auto& part : rects) area += std::int64_t{part.width} * part.height;
    // Half the frame or more costs as much apart as whole, and a copy of its own per part.
    if (2 * area >= std::int64_t{frame.width} * frame.height) {
      mark_whole();
    } else if (rects.size() > kMaxDamageRects) {
      rects = {around(rects)};
    }
  }
  void mark_whole() {
    whole = true;
    rects.clear();
  }
  void clear() {
    whole = false;
    rects.clear();
  }

  static DamageRect around(const std::vector<DamageRect>& parts) {
    std::int32_t left = parts.front().x;
    std::int32_t top = parts.front().y;
    std::int32_t right = left + parts.front().width;
    std::int32_t bottom = top + parts.front().height;
    for (const auto& part : parts) {
      left = std::min(left, part.x);
      top = std::min(top, part.y);
      right = std::max(right, part.x + part.width);
      bottom = std::max(bottom, part.y + part.height);
    }
    return DamageRect{.x = left, .y = top, .width = right - left, .height = bottom - top};
  }
};

// One started capture: the connection, the damage tracker and the shared-memory image. Touched only
// by the element's start, stop and streaming thread, which never run at once.
class XCapture {
 public:
  // Why a capture could not start; `display_gone` when there is no X server to capture from.
  struct OpenFailure {
    std::string text;
    bool display_gone = false;
  };

  static std::expected<std::unique_ptr<XCapture>, OpenFailure> open(const ScreenRect& rect) {
    auto connection = XConnection::open();
    if (!connection) return std::unexpected(OpenFailure{connection.error().text(), true});
    std::unique_ptr<XCapture> capture(new XCapture(std::move(*connection), rect));
    if (auto ready = capture->prepare(); !ready)
      return std::unexpected(OpenFailure{ready.error(), capture->lost()});
    return capture;
  }

  XCapture(const XCapture&) = delete;
  XCapture& operator=(const XCapture&) = delete;
  ~XCapture() {
    Display* display = connection_->display();
    pictures_.reset();
    if (!connection_->lost()) {
      if (damage_ != 0) XDamageDestroy(display, damage_);
      if (region_ != 0) XFixesDestroyRegion(display, region_);
      if (shm_attached_) XShmDetach(display, &shm_);
      XSync(display, False);
    }
    drop_image();
    unmap_segment(shm_);
  }

  int fd() const { return ConnectionNumber(connection_->display()); }
  bool lost() const { return connection_->lost(); }

  // Reads the damage X has reported so far into `pending`; true when some of it lies inside the
  // rectangle.
  bool take_damage(PendingDamage& pending) {
    Display* display = connection_->display();
    bool notified = false;
    while (!connection_->lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damage_event_base_ + XDamageNotify) notified = true;
    }
    if (!notified || connection_->lost()) return false;
    // The damage so far moves into the region (and X reports the next change anew).
    XDamageSubtract(display, damage_, None, region_);
    int count = 0;
    XRectangle* parts = XFixesFetchRegion(display, region_, &count);
    bool changed = false;
    for (int i = 0; i < count; ++i) {
      if (const auto part = inside(parts[i], rect_)) {
        pending.add(*part, rect_);
        changed = true;
      }
    }
    if (parts != nullptr) XFree(parts);
    return changed;
  }

  // True when Xlib has read events it has not handed out yet (a round trip reads what came before
  // its reply): the socket then shows nothing new, though damage may be waiting.
  bool events_queued() const { return XEventsQueued(connection_->display(), QueuedAlready) > 0; }

  // The bytes of a picture of the rectangle: BGRx rows side by side.
  gsize picture_bytes() const { return picture_row() * static_cast<gsize>(rect_.height); }

  // Memory for a picture of `size` bytes: a segment of its own when one is free, else plain memory.
  GstMemory* picture_memory(gsize size) {
    if (pictures_ && size == pictures_->size()) {
      if (GstMemory* segment = pictures_->take()) return segment;
    }
    return KeptPicture::system_memory(size);
  }

  // Brings `picture` (mapped from `memory`) up to date with the screen: all of it, or only the
  // changed parts. A whole picture in a segment of its own is taken straight into it.
  std::expected<void, std::string> update(const PendingDamage& pending, GstMemory* memory, char* picture) {
    if (pending.whole) {
      if (XShmSegmentInfo* segment = pictures_ ? pictures_->segment_of(memory) : nullptr)
        return take_whole(*segment);
      return copy_whole(picture);
    }
    for (const auto& part : pending.rects) {
      if (auto copied = copy_part(part, picture); !copied) return copied;
    }
    return {};
  }

 private:
  XCapture(std::unique_ptr<XConnection> connection, const ScreenRect& rect)
      : connection_(std::move(connection)), rect_(rect) {
    shm_.shmid = -1;
    shm_.shmaddr = nullptr;
  }

  std::string failure(std::string_view what) const {
    if (connection_->lost()) return kLostText;
    return std::string(what);
  }

  gsize picture_row() const { return static_cast<gsize>(rect_.width) * 4; }

  // Copies the part's rows, `stride` bytes apart in `data`, into place in `picture`.
  void place(const char* data, gsize stride, const DamageRect& part, char* picture) const {
    const gsize bytes = static_cast<gsize>(part.width) * 4;
    for (std::int32_t y = 0; y < part.height; ++y) {
      std::memcpy(picture + (static_cast<gsize>(part.y + y) * picture_row()) + static_cast<gsize>(part.x) * 4,
                  data + static_cast<gsize>(y) * stride, bytes);
    }
  }

  std::expected<void, std::string> copy_whole(char* picture) {
    Display* display = connection_->display();
    const Window root = DefaultRootWindow(display);
    if (shm_attached_) {
      if (!XShmGetImage(display, root, image_, rect_.left, rect_.top, AllPlanes)) {
        return std::unexpected(failure("the screen could not be copied"));
      }
      std::memcpy(picture, image_->data, picture_bytes());
      return {};
    }
    return copy_part(DamageRect{.x = 0, .y = 0, .width = rect_.width, .height = rect_.height}, picture);
  }

  std::expected<void, std::string> take_whole(XShmSegmentInfo& segment) {
    Display* display = connection_->display();
    XImage* into =
        XShmCreateImage(display, visual_, static_cast<unsigned>(depth_), ZPixmap, segment.shmaddr, &segment,
                        static_cast<unsigned>(rect_.width), static_cast<unsigned>(rect_.height));
    if (into == nullptr) return std::unexpected(std::string("no memory for the screen"));
    const bool taken =
        XShmGetImage(display, DefaultRootWindow(display), into, rect_.left, rect_.top, AllPlanes);
    into->data = nullptr;
    XDestroyImage(into);
    if (!taken) return std::unexpected(failure("the screen could not be copied"));
    return {};
  }

  std::expected<void, std::string> copy_part(const DamageRect& part, char* picture) {
    Display* display = connection_->display();
    const Window root = DefaultRootWindow(display);
    const int x = rect_.left + part.x;
    const int y = rect_.top + part.y;
    if (shm_attached_) {
      // Into the shared segment, then into place: X writes a part's rows side by side.
      XImage* scratch =
          XShmCreateImage(display, visual_, static_cast<unsigned>(depth_), ZPixmap, shm_.shmaddr, &shm_,
                          static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
      if (scratch == nullptr) return std::unexpected(std::string("no memory for a part of the screen"));
      const bool taken = XShmGetImage(display, root, scratch, x, y, AllPlanes);
      if (taken) place(scratch->data, static_cast<gsize>(scratch->bytes_per_line), part, picture);
      scratch->data = nullptr;
      XDestroyImage(scratch);
      if (!taken) return std::unexpected(failure("the screen could not be copied"));
      return {};
    }
    XImage* taken = XGetImage(display, root, x, y, static_cast<unsigned>(part.width),
                              static_cast<unsigned>(part.height), AllPlanes, ZPixmap);
    if (taken == nullptr) return std::unexpected(failure("the screen could not be copied"));
    place(taken->data, static_cast<gsize>(taken->bytes_per_line), part, picture);
    XDestroyImage(taken);
    return {};
  }

  std::expected<void, std::string> prepare() {
    Display* display = connection_->display();
    const int screen = DefaultScreen(display);
    const auto root_width = static_cast<std::int64_t>(DisplayWidth(display, screen));
    const auto root_height = static_cast<std::int64_t>(DisplayHeight(display, screen));
    if (static_cast<std::int64_t>(rect_.left) + rect_.width > root_width ||
        static_cast<std::int64_t>(rect_.top) + rect_.height > root_height) {
      return std::unexpected("screen rectangle " + std::to_string(rect_.width) + "x" +
                             std::to_string(rect_.height) + "+" + std::to_string(rect_.left) + "+" +
                             std::to_string(rect_.top) + " lies outside the X screen");
    }
    Visual* visual = DefaultVisual(display, screen);
    // Frames go out as BGRx: 32-bit pixels, blue in the lowest byte.
    if (DefaultDepth(display, screen) != 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
        visual->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst) {
      return std::unexpected(std::string("the X screen's pixels are not 24-bit true colour"));
    }
    int error_base = 0;
    if (!XDamageQueryExtension(display, &damage_event_base_, &error_base)) {
      return std::unexpected(std::string("the X server has no DAMAGE extension"));
    }
    int fixes_event = 0;
    if (!XFixesQueryExtension(display, &fixes_event, &error_base)) {
      return std::unexpected(std::string("the X server has no XFIXES extension"));
    }
    const Window root = DefaultRootWindow(display);
    damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display, nullptr, 0);
    visual_ = visual;
    depth_ = DefaultDepth(display, screen);
    attach_shared_memory();
    if (auto synced = connection_->sync(); !synced) return std::unexpected(synced.error().text());
    if (auto error = connection_->take_error()) {
      return std::unexpected("the screen capture could not be set up: " + error->text);
    }
    return {};
  }

  // Shared memory spares the copy through the socket; a server that cannot share memory with this
  // process (another host) is copied from the plain way. X copies the whole rectangle or a part of it
  // into the segment, and the picture takes it from there.
  void attach_shared_memory() {
    Display* display = connection_->display();
    if (!XShmQueryExtension(display)) return;
    image_ = XShmCreateImage(display, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(rect_.width), static_cast<unsigned>(rect_.height));
    if (image_ == nullptr) return;
    // A whole frame is taken as one block, so X must lay its rows out as the picture does.
    if (static_cast<gsize>(image_->bytes_per_line) != picture_row()) return drop_image();
    auto scratch = attach_segment(*connection_, picture_bytes());
    if (!scratch) return drop_image();
    shm_ = *scratch;
    image_->data = shm_.shmaddr;
    shm_attached_ = true;
    pictures_ = std::make_unique<SegmentPool>(*connection_, picture_bytes(), kPictureSegments);
  }

  void drop_image() {
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  std::unique_ptr<XConnection> connection_;
  // Pictures the server copies whole frames into; none without shared memory.
  std::unique_ptr<SegmentPool> pictures_;
  ScreenRect rect_;
  int damage_event_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool shm_attached_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
};

// What the element keeps besides its GObject parts.
struct SourceState {
  std::mutex mutex;
  ScreenRect rect;  // the next start's
  GstClockTime frame_interval = GST_SECOND / kDefaultFrameRate;
  std::unique_ptr<XCapture> capture;
  // The rectangle as last copied, given out without a copy (a 1080p frame is 8 MB).
  KeptPicture picture;
  ScreenRect active;
  std::optional<std::chrono::steady_clock::time_point> last_frame;
  bool dirty = true;
  // What changed since the last frame, and the frames given since the element was made.
  PendingDamage pending;
  std::uint64_t sequence = 0;
  std::atomic<bool> wanted{false};
  std::atomic<bool> flushing{false};
  int wake_fd = -1;

  void wake() const {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
  void drain_wake() const {
    std::uint64_t count = 0;
    if (wake_fd >= 0) (void)!::read(wake_fd, &count, sizeof count);
  }
};

}  // namespace
}  // namespace velkor::platform

extern "C" {

struct VelkorScreenSrc {
  GstPushSrc parent;
  velkor::platform::SourceState* state;
};

struct VelkorScreenSrcClass {
  GstPushSrcClass parent_class;
};
}

G_DEFINE_TYPE(VelkorScreenSrc, velkor_screen_src, GST_TYPE_PUSH_SRC)

namespace velkor::platform {
namespace {

SourceState& state_of(gpointer element) {
  return *reinterpret_cast<VelkorScreenSrc*>(element)->state;
}

GstCaps* screen_caps(const ScreenRect& rect) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, rect.width,
                             "height", G_TYPE_INT, rect.height, "framerate", GST_TYPE_FRACTION_RANGE, 1, 1,
                             kMaxFrameRate, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

GstCaps* source_get_caps(GstBaseSrc* source, GstCaps* filter) {
  ScreenRect rect;
  {
    auto& state = state_of(source);
    const std::lock_guard lock(state.mutex);
    rect = state.capture ? state.active : state.rect;
  }
  GstCaps* caps = screen_caps(rect);
  if (filter == nullptr) return caps;
  GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(caps);
  return both;
}

GstCaps* source_fixate(GstBaseSrc* source, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  GstStructure* structure = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_nearest_fraction(structure, "framerate", kDefaultFrameRate, 1);
  return GST_BASE_SRC_CLASS(velkor_screen_src_parent_class)->fixate(source, caps);
}

gboolean source_set_caps(GstBaseSrc* source, GstCaps* caps) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  gint numerator = 0;
  gint denominator = 0;
  if (!gst_structure_get_fraction(structure, "framerate", &numerator, &denominator) || numerator <= 0 ||
      denominator <= 0) {
    return FALSE;
  }
  gint width = 0;
  gint height = 0;
  if (!gst_structure_get_int(structure, "width", &width) ||
      !gst_structure_get_int(structure, "height", &height) || width <= 0 || height <= 0) {
    return FALSE;
  }
  auto& state = state_of(source);
  const std::lock_guard lock(state.mutex);
  state.frame_interval = gst_util_uint64_scale_int(GST_SECOND, denominator, numerator);
  return TRUE;
}

gboolean source_start(GstBaseSrc* source) {
  auto& state = state_of(source);
  ScreenRect rect;
  {
    const std::lock_guard lock(state.mutex);
    rect = state.rect;
  }
  auto capture = XCapture::open(rect);
  if (!capture) {
    if (capture.error().display_gone) {
      GST_ELEMENT_ERROR(source, RESOURCE, NOT_FOUND, ("%s", capture.error().text.c_str()), (nullptr));
    } else {
      GST_ELEMENT_ERROR(source, RESOURCE, OPEN_READ, ("%s", capture.error().text.c_str()), (nullptr));
    }
    return FALSE;
  }
  const std::lock_guard lock(state.mutex);
  state.capture = std::move(*capture);
  state.active = rect;
  state.last_frame.reset();
  state.dirty = true;
  state.pending.mark_whole();
  return TRUE;
}

gboolean source_stop(GstBaseSrc* source) {
  auto& state = state_of(source);
  std::unique_ptr<XCapture> capture;
  {
    const std::lock_guard lock(state.mutex);
    capture = std::move(state.capture);
  }
  state.picture.reset();
  return TRUE;
}

gboolean source_unlock(GstBaseSrc* source) {
  auto& state = state_of(source);
  state.flushing = true;
  state.wake();
  return TRUE;
}

gboolean source_unlock_stop(GstBaseSrc* source) {
  auto& state = state_of(source);
  state.flushing = false;
  state.drain_wake();
  return TRUE;
}

GstFlowReturn stream_error(GstPushSrc* source, const std::string& why) {
  GST_ELEMENT_ERROR(source, RESOURCE, READ, ("%s", why.c_str()), (nullptr));
  return GST_FLOW_ERROR;
}

// The one error that says the display is gone: a resource not found, which nothing else here posts.
GstFlowReturn display_gone_error(GstPushSrc* source) {
  GST_ELEMENT_ERROR(source, RESOURCE, NOT_FOUND, ("%s", kLostText), (nullptr));
  return GST_FLOW_ERROR;
}

// Waits for the X connection or a wake-up, at most `timeout`.
void wait_for_x(const SourceState& state, int x_fd, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds{pollfd{.fd = x_fd, .events = POLLIN, .revents = 0},
                            pollfd{.fd = state.wake_fd, .events = POLLIN, .revents = 0}};
  const auto wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1000));
  (void)::poll(fds.data(), fds.size(), wait_ms);
  if (fds[1].revents & POLLIN) state.drain_wake();
}

GstFlowReturn source_create(GstPushSrc* source, GstBuffer** out) {
  auto& state = state_of(source);
  XCapture* capture = state.capture.get();
  if (capture == nullptr) return GST_FLOW_FLUSHING;
  GstClockTime interval = 0;
  {
    const std::lock_guard lock(state.mutex);
    interval = state.frame_interval;
  }
  const auto frame_gap = std::chrono::nanoseconds(interval);
  using std::chrono::steady_clock;
  while (true) {
    if (state.flushing) return GST_FLOW_FLUSHING;
    if (capture->lost()) return display_gone_error(source);
    if (capture->take_damage(state.pending)) state.dirty = true;
    if (capture->lost()) return display_gone_error(source);
    const auto now = steady_clock::now();
    const bool repeat_due = !state.last_frame || now - *state.last_frame >= kStillRepeat;
    const bool want = state.dirty || state.wanted.load() || repeat_due;
    const auto earliest = state.last_frame ? *state.last_frame + frame_gap : now;
    if (want && now >= earliest) break;
    if (!want && capture->events_queued()) continue;
    const auto until = want ? earliest : *state.last_frame + kStillRepeat;
    // Rounded up, so that a wait never ends just short of its moment and spins.
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    wait_for_x(state, want ? state.wake_fd : capture->fd(), timeout);
  }
  state.dirty = false;
  // A frame asked for is copied whole: a viewer waiting for a keyframe gets the screen as it is, even
  // where X reported nothing.
  if (state.wanted.exchange(false)) state.pending.mark_whole();
  state.last_frame = steady_clock::now();
  bool kept = false;
  GstBuffer* buffer = state.picture.next(capture->picture_bytes(), state.pending.whole, kept,
                                         [capture](gsize size) { return capture->picture_memory(size); });
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    return stream_error(source, "no memory for a frame");
  }
  if (!kept) state.pending.mark_whole();
  auto updated = capture->update(state.pending, state.picture.memory(), reinterpret_cast<char*>(map.data));
  gst_buffer_unmap(buffer, &map);
  if (!updated) {
    // Half copied: the next frame starts afresh.
    gst_buffer_unref(buffer);
    state.picture.reset();
    if (capture->lost()) return display_gone_error(source);
    return stream_error(source, updated.error());
  }
  state.picture.seal();
  if (ScreenDamageMeta* damage = add_screen_damage_meta(buffer)) {
    damage->sequence = ++state.sequence;
    damage->whole = state.pending.whole ? TRUE : FALSE;
    damage->count = static_cast<std::uint32_t>(state.pending.rects.size());
    std::copy(state.pending.rects.begin(), state.pending.rects.end(), damage->rects.begin());
  }
  state.pending.clear();
  *out = buffer;
  return GST_FLOW_OK;
}

void request_frame_handler(GstElement* element, gpointer) {
  auto& state = state_of(element);
  state.wanted = true;
  state.wake();
}

void source_finalize(GObject* object) {
  auto* self = reinterpret_cast<VelkorScreenSrc*>(object);
  if (self->state->wake_fd >= 0) ::close(self->state->wake_fd);
  delete std::exchange(self->state, nullptr);
  G_OBJECT_CLASS(velkor_screen_src_parent_class)->finalize(object);
}

}  // namespace

std::string_view kind_text(ScreenSourceErrorKind) {
  return "";
}

namespace {

class XScreenSource final : public ScreenSource {
 public:
  std::expected<GstElement*, ScreenSourceError> make_element(std::string_view name,
                                                             const ScreenRect& rect) override {
    if (auto ok = check_rect(rect); !ok)
      return common::fail(ScreenSourceErrorKind::kUncapturableRect, std::move(ok.error()));
    const std::string element_name(name);
    auto* element =
        GST_ELEMENT(g_object_new(velkor_screen_src_get_type(), "name", element_name.c_str(), nullptr));
    if (element == nullptr)
      return common::fail(ScreenSourceErrorKind::kElementNotMade, "unable to make the screen source element");
    if (state_of(element).wake_fd < 0) {
      gst_object_unref(gst_object_ref_sink(element));
      return common::fail(ScreenSourceErrorKind::kElementNotMade,
                          "unable to make the screen source element: no event descriptor");
    }
    aim(element, rect);
    return element;
  }

  std::expected<GstElement*, ScreenSourceError> make_converter(std::string_view name) override {
    auto converter = make_screen_converter(name);
    if (!converter) return common::fail(ScreenSourceErrorKind::kElementNotMade, std::move(converter.error()));
    return *converter;
  }

  std::expected<void, ScreenSourceError> point_at(GstElement* element, const ScreenRect& rect) override {
    if (auto ok = check_rect(rect); !ok)
      return common::fail(ScreenSourceErrorKind::kUncapturableRect, std::move(ok.error()));
    if (!G_TYPE_CHECK_INSTANCE_TYPE(element, velkor_screen_src_get_type())) {
      return common::fail(ScreenSourceErrorKind::kForeignElement,
                          "the element is not a screen source of this platform");
    }
    aim(element, rect);
    return {};
  }

 private:
  static void aim(GstElement* element, const ScreenRect& rect) {
    auto& state = state_of(element);
    const std::lock_guard lock(state.mutex);
    state.rect = rect;
  }
};

}  // namespace

void request_screen_frame(GstElement* element) {
  if (element != nullptr && g_signal_lookup(kRequestFrameSignal, G_OBJECT_TYPE(element)) != 0) {
    g_signal_emit_by_name(element, kRequestFrameSignal);
  }
}

bool is_display_gone(GstMessage* message) {
  if (message == nullptr || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR ||
      !G_TYPE_CHECK_INSTANCE_TYPE(GST_MESSAGE_SRC(message), velkor_screen_src_get_type())) {
    return false;
  }
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const bool gone = g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND);
  if (error != nullptr) g_error_free(error);
  return gone;
}

std::shared_ptr<ScreenSource> ScreenSource::create() {
  install_x_error_dispatcher();
  return std::make_shared<XScreenSource>();
}

}  // namespace velkor::platform

static void velkor_screen_src_class_init(VelkorScreenSrcClass* klass) {
  using namespace velkor::platform;
  G_OBJECT_CLASS(klass)->finalize = source_finalize;
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Screen source", "Source/Video",
                                        "One monitor of the X screen, when it changes", "Velkor");
  static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
      "src", GST_PAD_SRC, GST_PAD_ALWAYS,
      GST_STATIC_CAPS("video/x-raw, format=(string)BGRx, width=(int)[1, 2147483647], "
                      "height=(int)[1, 2147483647], framerate=(fraction)[1/1, 240/1]"));
  gst_element_class_add_static_pad_template(element_class, &src_template);
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->get_caps = source_get_caps;
  base_class->fixate = source_fixate;
  base_class->set_caps = source_set_caps;
  base_class->start = source_start;
  base_class->stop = source_stop;
  base_class->unlock = source_unlock;
  base_class->unlock_stop = source_unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = source_create;
  g_signal_new_class_handler(velkor::platform::kRequestFrameSignal, G_TYPE_FROM_CLASS(klass),
                             static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(request_frame_handler), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void velkor_screen_src_init(VelkorScreenSrc* self) {
  self->state = new velkor::platform::SourceState();
  self->state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}
