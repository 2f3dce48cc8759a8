/*
 * Turns the shared bandwidth estimate into encoder bitrate commands and limits how often viewers
 * can ask for keyframes. create() resets the estimator to a start rate and sends it;
 * quality_tick() then compares the published estimate with current_kbps_ and moves the target down
 * after a grace period, or up in spaced, sizeable steps. Rate changes pass through
 * send_bitrate_command(), which updates the controller and the estimator before asking the
 * arbiter. Keyframe requests skip the arbiter and go straight to the capture channel.
 */
#include "server/congestion/quality_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace velkor::server {

namespace {

using namespace std::chrono_literals;

// Software encoders that cannot keep up with high rates get this share of the pixel rate in bits.
constexpr double kSoftwareEncoderFactor = 0.15;
constexpr double kEncoderFactor = 0.25;
// The share of the published estimate the encoder is told to use, leaving room for audio, RTX and
// headers.
constexpr double kTargetShare = 0.95;
// Lower targets are held back this long after creation, while the estimator settles.
constexpr auto kDecreaseGrace = 2s;
// Higher targets wait this long after the last change and must be this much higher.
constexpr auto kIncreaseInterval = 1s;
constexpr double kMinIncrease = 0.05;
constexpr auto kKeyframeInterval = 1s;
constexpr auto kDebugLogInterval = 1s;
// The overshoot check waits for the encoder to follow a change, and speaks at most this often.
constexpr auto kOvershootSettle = 500ms;
constexpr auto kOvershootLogInterval = 5s;
// With a 4000 kbps target, the overshoot is reported from about 4600 kbps sent.
constexpr double kOvershootRatio = 1.15;

std::shared_ptr<spdlog::logger> quality_log() {
  static const auto logger = common::logger(kQualityControllerTarget);
  return logger;
}

// The negated test also sends NaN to 0. Both range checks come before the cast because converting
// an out-of-range double to an integer is undefined.
std::uint32_t saturate_u32(double value) {
  if (!(value > 0)) return 0;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (value >= kLimit) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// True when `interval` has passed since `since`; a `since` later than `now` counts as no time.
bool elapsed(std::optional<runtime::Clock::time_point> since, runtime::Clock::time_point now,
             runtime::Clock::duration interval) {
  return !since || (now >= *since && now - *since >= interval);
}

std::string optional_kbps(std::optional<std::uint32_t> kbps) {
  return kbps ? fmt::format("Some({})", *kbps) : std::string("None");
}

}  // namespace

// 1920x1080 at 60 frames a second is 124,416,000 px/s, which gives 31104 kbps, or 18662 kbps for
// the three software encoders named here.
std::uint32_t encoder_ceiling_kbps(std::string_view encoder, std::uint64_t pixel_rate) {
  const bool software = encoder == "openh264enc" || encoder == "av1enc" || encoder == "vp9enc";
  const double factor = software ? kSoftwareEncoderFactor : kEncoderFactor;
  return saturate_u32(static_cast<double>(pixel_rate) * factor / 1000.0);
}

// Members are initialised in declaration order, so last_change_ must be declared before
// created_at_, which copies it, and before clock_, which moves from the parameter it reads.
QualityController::QualityController(std::optional<std::uint32_t> encoder_max_kbps, std::uint32_t start_kbps,
                                     SharedBwe bwe, runtime::Sender<DesktopCaptureMsg> capture_commands,
                                     BitrateArbiter::Registration arbiter,
                                     std::shared_ptr<runtime::Clock> clock)
    : encoder_max_kbps_(encoder_max_kbps),
      last_change_(clock->now()),
      created_at_(last_change_),
      bwe_(std::move(bwe)),
      capture_commands_(std::move(capture_commands)),
      arbiter_(std::move(arbiter)),
      clock_(std::move(clock)),
      current_kbps_(start_kbps) {}

boost::asio::awaitable<QualityController> QualityController::create(
    std::string encoder, std::uint64_t pixel_rate, SharedBwe bwe,
    runtime::Sender<DesktopCaptureMsg> capture_commands, std::shared_ptr<BitrateArbiter> arbiter,
    std::shared_ptr<runtime::Clock> clock) {
  const std::uint32_t encoder_max = encoder_ceiling_kbps(encoder, pixel_rate);
  // Not raised to the minimum: an encoder that sustains less starts at what it sustains.
  const std::uint32_t start = std::min(encoder_max, kStartCapKbps);
  // Must come before bwe is moved into the controller. Widening to 64 bits first keeps the kbps to
  // bps product from overflowing.
  bwe.lock()->reset(std::uint64_t{start} * 1000);
  QualityController controller(encoder_max, start, std::move(bwe), std::move(capture_commands),
                               arbiter->join(), std::move(clock));
  co_await controller.send_bitrate_command(controller.created_at_, start);
  co_return controller;
}

// The minimum wins over both upper limits, so the result is never below min_kbps_ and is a valid
// upper bound for std::clamp.
std::uint32_t QualityController::ceiling_kbps() const {
  const std::uint32_t top = encoder_max_kbps_ ? std::min(max_kbps_, *encoder_max_kbps_) : max_kbps_;
  return std::max(min_kbps_, top);
}

boost::asio::awaitable<void> QualityController::reset(const EncoderChangeNotice& notice) {
  quality_log()->info("encoder change detected: {} (requested bitrate: {} kbps)", notice.encoder,
                      notice.bitrate);
  const std::uint32_t encoder_max = encoder_ceiling_kbps(notice.encoder, notice.pixel_rate);
  quality_log()->info("encoder max bitrate for {} at {} px/s: {} kbps", notice.encoder, notice.pixel_rate,
                      encoder_max);
  const std::uint32_t old = current_kbps_;
  // Set before ceiling_kbps() is called, so the requested bitrate is clamped to the new encoder's
  // limit.
  encoder_max_kbps_ = encoder_max;
  const std::uint32_t next = std::clamp(notice.bitrate, min_kbps_, ceiling_kbps());
  bwe_.lock()->reset(std::uint64_t{next} * 1000);
  quality_log()->info("quality controller reset: {} → {} kbps (encoder_max: {})", old, next,
                      optional_kbps(encoder_max_kbps_));
  // Sent at once: neither the decrease grace nor the increase interval applies to an encoder
  // change, though last_change_ restarts and delays the next increase.
  co_await send_bitrate_command(clock_->now(), next);
}

boost::asio::awaitable<void> QualityController::quality_tick(runtime::Clock::time_point now) {
  log_estimator(now);
  std::uint64_t published = 0;
  std::optional<double> sent;
  {
    // One lock gives both values from the same moment, and the scope releases it before the
    // co_await further down.
    auto bwe = bwe_.lock();
    published = bwe->published_bps();
    sent = bwe->sent_bitrate();
  }
  log_overshoot(now, sent);

  // An estimate of 4,000,000 bps becomes 3800 kbps, then the floor and the ceiling are applied.
  const std::uint32_t target =
      std::min(std::max(saturate_u32(static_cast<double>(published) * kTargetShare / 1000.0), min_kbps_),
               ceiling_kbps());
  if (target < current_kbps_) {
    if (clock_->now() - created_at_ >= kDecreaseGrace) {
      quality_log()->info("bitrate down: {} → {} kbps (estimate {} bps)", current_kbps_, target, published);
      co_await send_bitrate_command(now, target);
    } else {
      // Nothing is stored, so the decrease is judged afresh on the next tick.
      quality_log()->debug("grace period: holding {} kbps (estimator wants {})", current_kbps_, target);
    }
  } else if (target > current_kbps_) {
    // From 4000 kbps the target has to reach 4200. The branch condition keeps the unsigned
    // subtraction from wrapping, and a current rate of 0 gives an infinite step, which passes the
    // test.
    const double step = static_cast<double>(target - current_kbps_) / static_cast<double>(current_kbps_);
    if (elapsed(last_change_, now, kIncreaseInterval) && step >= kMinIncrease) {
      quality_log()->info("bitrate up: {} → {} kbps (estimate {} bps)", current_kbps_, target, published);
      co_await send_bitrate_command(now, target);
    }
  }
}

void QualityController::log_estimator(runtime::Clock::time_point now) {
  if (!elapsed(last_debug_log_, now, kDebugLogInterval)) return;
  // Stamped even when debug logging is off, so the level is checked at most once an interval.
  last_debug_log_ = now;
  static const auto bwe_log = common::logger(common::kBweTarget);
  if (!bwe_log->should_log(spdlog::level::debug)) return;
  // The line is built under the estimator's lock, but written after the lock is released.
  const std::string line = bwe_.lock()->debug_line();
  bwe_log->debug("bwe {}", line);
}

void QualityController::log_overshoot(runtime::Clock::time_point now, std::optional<double> sent_bps) {
  // Just after a change, the sent rate still covers packets encoded for the old target and would
  // give a false report.
  if (!sent_bps || !elapsed(last_change_, now, kOvershootSettle)) return;
  if (static_cast<double>(current_kbps_) * 1000.0 * kOvershootRatio > *sent_bps) return;
  if (!elapsed(last_overshoot_log_, now, kOvershootLogInterval)) return;
  last_overshoot_log_ = now;
  quality_log()->info("encoder overshoot: {:.0f} kbps on the wire against a {} kbps target{}",
                      *sent_bps / 1000.0, current_kbps_, current_kbps_ <= min_kbps_ ? " (at the floor)" : "");
}

// PLI and FIR share one limit. A request inside the interval is dropped, not queued, so the viewer
// has to ask again.
boost::asio::awaitable<void> QualityController::request_keyframe(bool pli, bool fir) {
  const auto now = clock_->now();
  if (!elapsed(last_keyframe_request_, now, kKeyframeInterval)) {
    quality_log()->debug("keyframe request rate-limited (PLI: {}, FIR: {})", pli, fir);
    co_return;
  }
  quality_log()->info("keyframe requested via RTCP (PLI: {}, FIR: {})", pli, fir);
  DesktopCaptureMsg request{desktop_capture_msg::Keyframe{}};
  auto sent = co_await capture_commands_.send(std::move(request));
  if (!sent) quality_log()->warn("failed to send keyframe request: channel closed");
  // The interval counts from the time read on entry, not from when the channel took the message,
  // and a failed send starts it too.
  last_keyframe_request_ = now;
}

boost::asio::awaitable<void> QualityController::send_bitrate_command(runtime::Clock::time_point now,
                                                                     std::uint32_t target_kbps) {
  // Records what this connection asked for; the arbiter may send capture less on behalf of another
  // one.
  current_kbps_ = target_kbps;
  last_change_ = now;
  // growth_cap() measures the acked rate against this value, so it has to follow the target.
  bwe_.lock()->start_bitrate_bps = std::uint64_t{target_kbps} * 1000;
  auto sent = co_await arbiter_.request(target_kbps, ceiling_kbps());
  if (!sent) quality_log()->warn("failed to send bitrate command: {}", sent.error().text());
}

}  // namespace velkor::server
