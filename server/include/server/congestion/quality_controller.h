#pragma once

// The bitrate adaptation of one viewer connection: turns the connection's published bandwidth
// estimate into a target bitrate for the desktop encoder (through the desktop's bitrate arbiter),
// passes the viewer's keyframe requests on at most once a second, and writes the estimator's
// once-a-second diagnostic line. The connection's video RTCP reader owns it and calls it from its one
// task, so it needs no lock of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/congestion/shared_bwe.h"
#include "server/desktop_capture/desktop_capture.h"

namespace velkor::server {

inline constexpr std::string_view kQualityControllerTarget = "velkor_server::quality_controller";

// What an encoder change that took effect tells every connection's quality controller.
struct EncoderChangeNotice {
  std::string encoder;           // element name of the new encoder
  std::uint64_t pixel_rate = 0;  // capture width x height x frames per second after the change
  std::uint32_t bitrate = 0;     // the bitrate the viewer asked for (kbit/s)
  bool operator==(const EncoderChangeNotice&) const = default;
};
// The message of a connection's quality-reset channel.
using QualityReset = EncoderChangeNotice;
// Room of a connection's quality-reset channel.
inline constexpr std::size_t kQualityResetCapacity = 4;

// The bitrate an encoder sustains at a pixel rate (kbit/s): the software encoders that struggle at
// high rates get less.
std::uint32_t encoder_ceiling_kbps(std::string_view encoder, std::uint64_t pixel_rate);

class QualityController {
 public:
  static constexpr std::uint32_t kMinKbps = 1500;
  static constexpr std::uint32_t kMaxKbps = 60000;
  // The highest rate a connection starts at.
  static constexpr std::uint32_t kStartCapKbps = 12000;

  // Builds the controller for the encoder in force, resets the estimator to its start rate and sends
  // that rate.
  static boost::asio::awaitable<QualityController> create(std::string encoder, std::uint64_t pixel_rate,
                                                          SharedBwe bwe,
                                                          runtime::Sender<DesktopCaptureMsg> capture_commands,
                                                          std::shared_ptr<BitrateArbiter> arbiter,
                                                          std::shared_ptr<runtime::Clock> clock);

  QualityController(QualityController&&) noexcept = default;
  QualityController& operator=(QualityController&&) noexcept = default;

  // Starts over for a new encoder: its ceiling, the requested rate and a fresh estimator.
  boost::asio::awaitable<void> reset(const EncoderChangeNotice& notice);
  // Follows the published estimate: down at once (after the first 2 s), up at most once a second and
  // only by 5 % or more.
  boost::asio::awaitable<void> quality_tick(runtime::Clock::time_point now);
  // Asks desktop capture for a keyframe unless one was asked for within the last second.
  boost::asio::awaitable<void> request_keyframe(bool pli, bool fir);
  // Makes `target_kbps` the connection's rate: the estimator's configured rate and the arbiter's
  // request for this connection.
  boost::asio::awaitable<void> send_bitrate_command(runtime::Clock::time_point now,
                                                    std::uint32_t target_kbps);

  // The highest target this connection asks for (never below the minimum).
  std::uint32_t ceiling_kbps() const;
  std::uint32_t current_kbps() const { return current_kbps_; }
  std::optional<std::uint32_t> encoder_max_kbps() const { return encoder_max_kbps_; }
  const SharedBwe& bwe() const { return bwe_; }

 private:
  QualityController(std::optional<std::uint32_t> encoder_max_kbps, std::uint32_t start_kbps, SharedBwe bwe,
                    runtime::Sender<DesktopCaptureMsg> capture_commands, BitrateArbiter::Registration arbiter,
                    std::shared_ptr<runtime::Clock> clock);

  void log_estimator(runtime::Clock::time_point now);
  void log_overshoot(runtime::Clock::time_point now, std::optional<double> sent_bps);

  std::optional<std::uint32_t> encoder_max_kbps_;
  std::uint32_t min_kbps_ = kMinKbps;
  std::uint32_t max_kbps_ = kMaxKbps;
  runtime::Clock::time_point last_change_;
  runtime::Clock::time_point created_at_;
  std::optional<runtime::Clock::time_point> last_keyframe_request_;
  std::optional<runtime::Clock::time_point> last_debug_log_;
  std::optional<runtime::Clock::time_point> last_overshoot_log_;
  SharedBwe bwe_;
  runtime::Sender<DesktopCaptureMsg> capture_commands_;
  BitrateArbiter::Registration arbiter_;
  std::shared_ptr<runtime::Clock> clock_;
  std::uint32_t current_kbps_ = 0;
};

}  // namespace velkor::server
