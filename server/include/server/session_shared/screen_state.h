#pragma once
// What the viewers of the served desktop asked of the screen: one record per served desktop, behind
// an asynchronous mutex that the session handlers and the display state share.

#include <cstdint>
#include <vector>

#include "runtime/async_mutex.h"
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {

// The frame rate used while no encoder ran and the catalogue is empty.
inline constexpr std::uint32_t kFallbackFrameRate = 30;
// The codec assumed until serving sets the catalogue's first.
inline constexpr Codec kFallbackCodec = kCodecH264;

struct ScreenState {
  std::uint32_t index = 0;          // the display the viewers asked for
  std::uint32_t rate = 0;           // frames per second; 0 while none was chosen
  std::uint32_t encoder_index = 0;  // position in the catalogue of the encoder last changed to
  Codec codec = kFallbackCodec;
  std::uint32_t monitor = 0;  // the monitor last changed to
  bool operator==(const ScreenState&) const = default;
};

using ScreenSelection = runtime::AsyncMutex<ScreenState>;

// The frame rate in force while no viewer chose one: that of the running encoder, else the
// default of the catalogue's first entry, else kFallbackFrameRate.
inline std::uint32_t default_screen_frame_rate(const ActiveEncoder& active,
                                               const std::vector<EncoderConf>& candidates) {
  if (const std::uint32_t running = active.frame_rate(); running != 0) return running;
  return candidates.empty() ? kFallbackFrameRate : default_frame_rate(candidates.front());
}

}  // namespace velkor::server
