/*
 * Turns a viewer's requested frame rate into the one to apply: each message has its own refusal of
 * unusable values, returned as an error text, and both then share one cap, which counts as
 * success.
 */
#include "desktop_capture/viewer_rates.h"

#include <fmt/format.h>

#include <bit>

#include "common/log.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/desktop_capture/encoder_catalogue.h"

namespace velkor::server {
namespace {

std::uint32_t held_to_offered(std::int64_t requested) {
  // The entry points have already refused 0, and a negative would pass this test and wrap in the
  // cast.
  if (requested <= kMaxViewerFrameRate) return static_cast<std::uint32_t>(requested);
  common::logger(kDesktopCaptureTarget)
      ->warn("{}fps requested, above the highest offered {}fps; applying {}fps", requested,
             kMaxViewerFrameRate, kMaxViewerFrameRate);
  return kMaxViewerFrameRate;
}

}  // namespace

std::expected<std::uint32_t, std::string> screen_conf_rate(std::uint32_t requested) {
  if (requested == 0) return std::unexpected(std::string("received ScreenConf with rate=0, ignoring"));
  return held_to_offered(requested);
}

std::expected<std::uint32_t, std::string> set_framerate_rate(std::uint32_t wire_value) {
  // 4294967295 on the wire reads as -1 here, so it is refused and not capped.
  const auto rate = std::bit_cast<std::int32_t>(wire_value);
  if (rate <= 0) return std::unexpected(fmt::format("received SetFramerate with rate={}, ignoring", rate));
  return held_to_offered(rate);
}

}  // namespace velkor::server
