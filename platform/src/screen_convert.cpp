// The screen source's converter: turns its BGRx frames into the encoders' I420 or NV12, redoing only
// the parts the source says changed and keeping the rest of the previous picture. A desktop where a
// small part moves (a pulsing indicator, a blinking caret) then costs the conversion of that part,
// not of the whole monitor at the frame rate. Frames without the source's damage, or after a gap
// (dropped on the way), are converted whole; other formats pass through untouched.
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kept_picture.h"
#include "platform/glib_ptr.h"
#include "screen_converter.h"
#include "screen_damage_meta.h"

namespace velkor::platform {
namespace {

// Threads for a whole frame, as the generic converter used before this one had.
constexpr guint kWholeThreads = 4;
// A changed pixel moves the chroma samples this far from it (the filter's taps reach the next pair).
constexpr std::int32_t kChromaReach = 2;
// A part is converted with this much of its surroundings, so that the chroma filter's taps at its
// edges read real neighbours and the part comes out as it would in a whole conversion; the margin is
// then left out of the copy into the picture.
constexpr std::int32_t kPartMargin = 4;
// Parts are converted in sizes rounded up to this, so that a moving part reuses its converters.
constexpr std::int32_t kPartAlign = 16;
constexpr std::size_t kKeptPartConverters = 8;

gboolean damage_meta_init(GstMeta* meta, gpointer, GstBuffer*) {
  auto* damage = reinterpret_cast<ScreenDamageMeta*>(meta);
  damage->sequence = 0;
  damage->whole = TRUE;
  damage->count = 0;
  damage->rects = {};
  return TRUE;
}

const GstMetaInfo* damage_meta_info() {
  static const GstMetaInfo* info =
      gst_meta_register(screen_damage_meta_api_type(), "VelkorScreenDamageMeta", sizeof(ScreenDamageMeta),
                        damage_meta_init, nullptr, nullptr);
  return info;
}

using ConverterPtr = GstVideoConverterPtr<GstVideoConverter>;

ConverterPtr make_converter(const GstVideoInfo& in, const GstVideoInfo& out, guint threads) {
  GstStructure* config =
      gst_structure_new("GstVideoConverter", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, threads, nullptr);
  // Takes the config.
  return ConverterPtr(
      gst_video_converter_new(const_cast<GstVideoInfo*>(&in), const_cast<GstVideoInfo*>(&out), config));
}

// `info` at another size, its colours kept.
GstVideoInfo resized(const GstVideoInfo& info, std::int32_t width, std::int32_t height) {
  GstVideoInfo part;
  gst_video_info_set_format(&part, GST_VIDEO_INFO_FORMAT(&info), static_cast<guint>(width),
                            static_cast<guint>(height));
  part.colorimetry = info.colorimetry;
  part.chroma_site = info.chroma_site;
  part.fps_n = info.fps_n;
  part.fps_d = info.fps_d;
  return part;
}

// The bytes of each plane's first pixel of the rectangle at (x, y), x and y even.
void plane_offsets(const GstVideoInfo& info, std::int32_t x, std::int32_t y, gsize* offsets) {
  const GstVideoFormatInfo* format = info.finfo;
  for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&info); ++plane) {
    // The plane's component that starts its pixels.
    gint first = -1;
    for (guint component = 0; component < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(format); ++component) {
      if (GST_VIDEO_FORMAT_INFO_PLANE(format, component) != plane) continue;
      if (first < 0 || GST_VIDEO_FORMAT_INFO_POFFSET(format, component) <
                           GST_VIDEO_FORMAT_INFO_POFFSET(format, static_cast<guint>(first))) {
        first = static_cast<gint>(component);
      }
    }
    const auto component = static_cast<guint>(std::max(first, 0));
    offsets[plane] = static_cast<gsize>(y >> GST_VIDEO_FORMAT_INFO_H_SUB(format, component)) *
                         static_cast<gsize>(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane)) +
                     static_cast<gsize>(x >> GST_VIDEO_FORMAT_INFO_W_SUB(format, component)) *
                         static_cast<gsize>(GST_VIDEO_FORMAT_INFO_PSTRIDE(format, component));
  }
}

// A frame that shows the rectangle (x, y, width, height) of `frame` in place: its planes start at the
// rectangle and keep the frame's strides.
GstVideoFrame view_of(const GstVideoFrame& frame, std::int32_t x, std::int32_t y, std::int32_t width,
                      std::int32_t height) {
  GstVideoFrame view = frame;
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  plane_offsets(frame.info, x, y, offsets);
  view.info.width = width;
  view.info.height = height;
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
    view.data[plane] = static_cast<guint8*>(frame.data[plane]) + offsets[plane];
  }
  return view;
}

// Copies the rectangle of `from` (in its own pixels) to the rectangle at (x, y) of `to`; both of one
// format, every coordinate even.
void copy_rect(const GstVideoFrame& from, std::int32_t from_x, std::int32_t from_y, const GstVideoFrame& to,
               std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  const GstVideoFormatInfo* format = to.info.finfo;
  gsize from_offsets[GST_VIDEO_MAX_PLANES] = {};
  gsize to_offsets[GST_VIDEO_MAX_PLANES] = {};
  plane_offsets(from.info, from_x, from_y, from_offsets);
  plane_offsets(to.info, x, y, to_offsets);
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&to); ++plane) {
    guint component = 0;
    while (GST_VIDEO_FORMAT_INFO_PLANE(format, component) != plane) ++component;
    const gint rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(format, component, height);
    const gint pixels = GST_VIDEO_FORMAT_INFO_SCALE_WIDTH(format, component, width);
    // The bytes of a row of the plane: its pixels times what a pixel of the plane takes up.
    const gsize row_bytes =
        static_cast<gsize>(pixels) * static_cast<gsize>(GST_VIDEO_FORMAT_INFO_PSTRIDE(format, component));
    const auto* source = static_cast<const guint8*>(from.data[plane]) + from_offsets[plane];
    auto* target = static_cast<guint8*>(to.data[plane]) + to_offsets[plane];
    const auto from_stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(&from, plane));
    const auto to_stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(&to, plane));
    for (gint row = 0; row < rows; ++row) {
      std::memcpy(target + static_cast<gsize>(row) * to_stride,
                  source + static_cast<gsize>(row) * from_stride, row_bytes);
    }
  }
}

std::int32_t align_down(std::int32_t value, std::int32_t step) {
  return value / step * step;
}
std::int32_t align_up(std::int32_t value, std::int32_t step) {
  return (value + step - 1) / step * step;
}

// A converter of one part size with the scratch picture it converts into.
struct PartConverter {
  std::int32_t width = 0;
  std::int32_t height = 0;
  ConverterPtr converter;
  GstVideoInfo out_info{};
  std::vector<guint8> scratch;
};

struct ConvertState {
  GstVideoInfo in_info{};
  GstVideoInfo out_info{};
  ConverterPtr whole;
  // The picture as last given out, kept whole for the parts of the next frame that did not change.
  KeptPicture picture;
  bool picture_valid = false;
  std::optional<std::uint64_t> last_sequence;
  std::deque<PartConverter> parts;

  void reset() {
    whole.reset();
    parts.clear();
    picture.reset();
    picture_valid = false;
    last_sequence.reset();
  }

  PartConverter* part_converter(std::int32_t width, std::int32_t height) {
    for (auto& part : parts) {
      if (part.width == width && part.height == height) return &part;
    }
    PartConverter part{.width = width, .height = height};
    part.out_info = resized(out_info, width, height);
    part.converter = make_converter(resized(in_info, width, height), part.out_info, 1);
    if (!part.converter) return nullptr;
    part.scratch.resize(GST_VIDEO_INFO_SIZE(&part.out_info));
    if (parts.size() == kKeptPartConverters) parts.pop_back();
    parts.push_front(std::move(part));
    return &parts.front();
  }
};

}  // namespace
}  // namespace velkor::platform

extern "C" {

struct VelkorScreenConvert {
  GstVideoFilter parent;
  velkor::platform::ConvertState* state;
};

struct VelkorScreenConvertClass {
  GstVideoFilterClass parent_class;
};
}

G_DEFINE_TYPE(VelkorScreenConvert, velkor_screen_convert, GST_TYPE_VIDEO_FILTER)

namespace velkor::platform {
namespace {

ConvertState& state_of(gpointer element) {
  return *reinterpret_cast<VelkorScreenConvert*>(element)->state;
}

bool may_be(const GstStructure* structure, const char* format) {
  const GstStructurePtr probe(gst_structure_new("video/x-raw", "format", G_TYPE_STRING, format, nullptr));
  return gst_structure_can_intersect(structure, probe.get());
}

void append_as(GstCaps* caps, const GstStructure* structure, const GstCapsFeatures* features,
               const char* format) {
  GstStructure* copy = gst_structure_copy(structure);
  gst_structure_set(copy, "format", G_TYPE_STRING, format, nullptr);
  gst_structure_remove_fields(copy, "colorimetry", "chroma-site", nullptr);
  gst_caps_append_structure_full(caps, copy, features ? gst_caps_features_copy(features) : nullptr);
}

// From BGRx to I420 or NV12 (preferred, in that order) or unchanged; anything else unchanged.
GstCaps* convert_transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                                GstCaps* filter) {
  if (gst_caps_is_any(caps)) return gst_caps_ref(caps);
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* structure = gst_caps_get_structure(caps, i);
    const GstCapsFeatures* features = gst_caps_get_features(caps, i);
    const bool system_memory =
        features == nullptr || gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY);
    if (system_memory && gst_structure_has_name(structure, "video/x-raw")) {
      if (direction == GST_PAD_SINK && may_be(structure, "BGRx")) {
        append_as(result, structure, features, "I420");
        append_as(result, structure, features, "NV12");
      } else if (direction == GST_PAD_SRC && (may_be(structure, "I420") || may_be(structure, "NV12"))) {
        append_as(result, structure, features, "BGRx");
      }
    }
    gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                   features ? gst_caps_features_copy(features) : nullptr);
  }
  if (filter == nullptr) return result;
  GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(result);
  return both;
}

gboolean convert_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                          GstVideoInfo* out_info) {
  auto& state = state_of(filter);
  state.reset();
  state.in_info = *in_info;
  state.out_info = *out_info;
  if (GST_VIDEO_INFO_FORMAT(in_info) == GST_VIDEO_INFO_FORMAT(out_info)) return TRUE;
  const GstVideoFormat target = GST_VIDEO_INFO_FORMAT(out_info);
  if (GST_VIDEO_INFO_FORMAT(in_info) != GST_VIDEO_FORMAT_BGRx ||
      (target != GST_VIDEO_FORMAT_I420 && target != GST_VIDEO_FORMAT_NV12) ||
      in_info->width != out_info->width || in_info->height != out_info->height) {
    return FALSE;
  }
  state.whole = make_converter(*in_info, *out_info, kWholeThreads);
  return state.whole != nullptr;
}

// Whether `input` is converted whole: without a valid picture, or damage that follows it part by part.
bool converts_whole(const ConvertState& state, GstBuffer* input) {
  const ScreenDamageMeta* damage = screen_damage_meta(input);
  const bool follows =
      damage != nullptr && state.last_sequence && damage->sequence == *state.last_sequence + 1;
  return !state.picture_valid || damage == nullptr || damage->whole || !follows;
}

// The output is the kept picture itself, so only what changed is written.
GstFlowReturn convert_prepare_output(GstBaseTransform* transform, GstBuffer* input, GstBuffer** output) {
  auto& state = state_of(transform);
  if (gst_base_transform_is_passthrough(transform) || !state.whole) {
    return GST_BASE_TRANSFORM_CLASS(velkor_screen_convert_parent_class)
        ->prepare_output_buffer(transform, input, output);
  }
  bool kept = false;
  GstBuffer* picture =
      state.picture.next(GST_VIDEO_INFO_SIZE(&state.out_info), converts_whole(state, input), kept);
  if (picture == nullptr) return GST_FLOW_ERROR;
  if (!kept) state.picture_valid = false;
  GST_BASE_TRANSFORM_GET_CLASS(transform)->copy_metadata(transform, input, picture);
  *output = picture;
  return GST_FLOW_OK;
}

// Converts `damage` of `in` into `picture`, through a part converter each.
bool convert_parts(ConvertState& state, const GstVideoFrame& in, const GstVideoFrame& picture,
                   const ScreenDamageMeta& damage) {
  const std::int32_t frame_width = GST_VIDEO_INFO_WIDTH(&state.in_info);
  const std::int32_t frame_height = GST_VIDEO_INFO_HEIGHT(&state.in_info);
  for (std::uint32_t i = 0; i < std::min(damage.count, kMaxDamageRects); ++i) {
    const DamageRect& rect = damage.rects[i];
    // The part on even pixels (a chroma sample covers two by two) and one chroma sample around it
    // (whose filter reads the part's edge pixels), inside the frame.
    const std::int32_t left = std::clamp(align_down(rect.x, 2) - kChromaReach, 0, frame_width);
    const std::int32_t top = std::clamp(align_down(rect.y, 2) - kChromaReach, 0, frame_height);
    const std::int32_t right = std::clamp(align_up(rect.x + rect.width, 2) + kChromaReach, left, frame_width);
    const std::int32_t bottom =
        std::clamp(align_up(rect.y + rect.height, 2) + kChromaReach, top, frame_height);
    if (right <= left || bottom <= top) continue;
    // Converted with its margin, in a size that repeats as the part moves.
    const std::int32_t around_left = std::max(0, align_down(left - kPartMargin, kPartAlign));
    const std::int32_t around_top = std::max(0, align_down(top - kPartMargin, kPartAlign));
    const std::int32_t around_right = std::min(frame_width, align_up(right + kPartMargin, kPartAlign));
    const std::int32_t around_bottom = std::min(frame_height, align_up(bottom + kPartMargin, kPartAlign));
    PartConverter* part = state.part_converter(around_right - around_left, around_bottom - around_top);
    if (part == nullptr) return false;
    GstVideoFrame scratch{};
    scratch.info = part->out_info;
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&part->out_info); ++plane) {
      scratch.data[plane] = part->scratch.data() + GST_VIDEO_INFO_PLANE_OFFSET(&part->out_info, plane);
    }
    const GstVideoFrame source =
        view_of(in, around_left, around_top, around_right - around_left, around_bottom - around_top);
    gst_video_converter_frame(part->converter.get(), &source, &scratch);
    copy_rect(scratch, left - around_left, top - around_top, picture, left, top, right - left, bottom - top);
  }
  return true;
}

GstFlowReturn convert_frame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  auto& state = state_of(filter);
  if (!state.whole) return GST_FLOW_NOT_NEGOTIATED;
  const ScreenDamageMeta* damage = screen_damage_meta(in->buffer);
  const bool whole = converts_whole(state, in->buffer);
  state.last_sequence = damage ? std::optional(damage->sequence) : std::nullopt;
  // The picture is left invalid until it is whole again, whatever fails on the way.
  state.picture_valid = false;
  if (whole) {
    gst_video_converter_frame(state.whole.get(), in, out);
  } else if (!convert_parts(state, *in, *out, *damage)) {
    return GST_FLOW_ERROR;
  }
  state.picture.seal();
  state.picture_valid = true;
  return GST_FLOW_OK;
}

gboolean convert_stop(GstBaseTransform* transform) {
  state_of(transform).reset();
  return TRUE;
}

void convert_finalize(GObject* object) {
  auto* self = reinterpret_cast<VelkorScreenConvert*>(object);
  delete std::exchange(self->state, nullptr);
  G_OBJECT_CLASS(velkor_screen_convert_parent_class)->finalize(object);
}

}  // namespace

GType screen_damage_meta_api_type() {
  static GType type = [] {
    static const gchar* tags[] = {nullptr};
    return gst_meta_api_type_register("VelkorScreenDamageMetaAPI", tags);
  }();
  return type;
}

ScreenDamageMeta* add_screen_damage_meta(GstBuffer* buffer) {
  return reinterpret_cast<ScreenDamageMeta*>(gst_buffer_add_meta(buffer, damage_meta_info(), nullptr));
}

const ScreenDamageMeta* screen_damage_meta(GstBuffer* buffer) {
  return reinterpret_cast<const ScreenDamageMeta*>(
      gst_buffer_get_meta(buffer, screen_damage_meta_api_type()));
}

std::expected<GstElement*, std::string> make_screen_converter(std::string_view name) {
  const std::string element_name(name);
  auto* element =
      GST_ELEMENT(g_object_new(velkor_screen_convert_get_type(), "name", element_name.c_str(), nullptr));
  if (element == nullptr) return std::unexpected(std::string("unable to make the screen converter element"));
  return element;
}

}  // namespace velkor::platform

static void velkor_screen_convert_class_init(VelkorScreenConvertClass* klass) {
  using namespace velkor::platform;
  G_OBJECT_CLASS(klass)->finalize = convert_finalize;
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Screen converter", "Filter/Converter/Video",
                                        "The screen's frames in the encoders' format, redoing what changed",
                                        "Velkor");
  static GstStaticPadTemplate sink_template =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
  static GstStaticPadTemplate src_template =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  auto* base_class = GST_BASE_TRANSFORM_CLASS(klass);
  base_class->transform_caps = convert_transform_caps;
  base_class->stop = convert_stop;
  base_class->prepare_output_buffer = convert_prepare_output;
  base_class->passthrough_on_same_caps = TRUE;
  auto* filter_class = GST_VIDEO_FILTER_CLASS(klass);
  filter_class->set_info = convert_set_info;
  filter_class->transform_frame = convert_frame;
}

static void velkor_screen_convert_init(VelkorScreenConvert* self) {
  self->state = new velkor::platform::ConvertState();
}
