#pragma once

// What changed in a screen source's frame since the frame before it, carried on the frame so that the
// converter after the source redoes only those parts. Between the source and its converter only.

#include <gst/gst.h>

#include <array>
#include <cstdint>

namespace velkor::platform {

// More changed rectangles than this are carried as the one rectangle around them all.
inline constexpr std::uint32_t kMaxDamageRects = 16;

// In the frame's pixels.
struct DamageRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ScreenDamageMeta {
  GstMeta meta;
  // Counts the source's frames: a gap means frames were dropped on the way, whose changes are lost.
  std::uint64_t sequence;
  // The frame is to be taken whole (the first after a start, a frame asked for, too much changed).
  gboolean whole;
  std::uint32_t count;
  std::array<DamageRect, kMaxDamageRects> rects;
};

GType screen_damage_meta_api_type();
ScreenDamageMeta* add_screen_damage_meta(GstBuffer* buffer);
// The buffer's damage, or null for a frame that carries none (it is then taken whole).
const ScreenDamageMeta* screen_damage_meta(GstBuffer* buffer);

}  // namespace velkor::platform
