#pragma once

// The send-side bandwidth estimator of one viewer connection. Transport-wide feedback drives a
// delay-based estimate (inter-arrival packet groups, a trendline of accumulated delay, an overuse
// detector with an adaptive threshold and an additive/multiplicative rate controller); receiver
// reports drive a loss-based estimate beside it. The published estimate, the smaller of the two once
// feedback has arrived, is what the quality controller turns into the encoder's target bitrate.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/clock.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

// No estimate and no published value ever goes below this.
inline constexpr double kMinEstimateBps = 10'000.0;
// The rate a connection's estimator is created with, before the encoder's own start rate is known.
inline constexpr std::uint64_t kInitialBweStartBps = 12'000'000;

enum class RateControlState : std::uint8_t { Hold = 0, Increase = 1, Decrease = 2 };
enum class BandwidthUsage : std::uint8_t { Normal = 0, Overuse = 1, Underuse = 2 };

std::string_view to_string(RateControlState state);
std::string_view to_string(BandwidthUsage usage);

// One packet of a rate window: when (send time from the first packet, or remote arrival) and its size.
struct WindowEntry {
  std::int64_t time_us = 0;
  std::uint16_t size = 0;
};

// Packets sent within a few milliseconds of each other, judged together.
struct PacketGroup {
  std::int64_t arrival_us = 0;  // unwrapped arrival of the group's latest-sent packet
  std::int64_t first_send_us = 0;
  std::int64_t last_send_us = 0;
  bool operator==(const PacketGroup&) const = default;
};

// Packets over the last 500 ms with their byte total.
struct RateWindow {
  std::deque<WindowEntry> entries;
  std::uint64_t bytes = 0;

  // Adds an entry and drops those more than 500 ms older than it.
  void push(WindowEntry entry);
  // Bits per second over the window, once it spans at least 100 ms.
  std::optional<double> rate_bps() const;
};

class BweState {
 public:
  using Instant = runtime::Clock::time_point;

  explicit BweState(std::uint64_t start_bps)
      : start_bitrate_bps(start_bps),
        delay_estimate_bps(static_cast<double>(start_bps)),
        loss_estimate_bps(static_cast<double>(start_bps)) {}

  // Returns every field to its start value, counters included.
  void reset(std::uint64_t start_bitrate_bps);
  // One delay-based update from a feedback report's packet results, in transport sequence order;
  // `now` is when the report is handled.
  void on_feedback(Instant now, std::span<const webrtc::TwccPacketResult> results);

  std::optional<double> acked_bitrate() const { return acked_window_.rate_bps(); }
  std::optional<double> sent_bitrate() const { return sent_window_.rate_bps(); }
  // The delay-based estimate once feedback is active, capped by the loss-based one; never below
  // 10 kbit/s.
  std::uint64_t published_bps() const;
  // The highest value an estimate at `current` may grow to: unlimited without an acked bitrate,
  // `current` while the sender uses under a quarter of its configured rate, otherwise 1.5 times the
  // larger of the acked and the configured rate (or `current` when that is higher).
  double growth_cap(double current) const;
  // The labelled values of the diagnostic line.
  std::string debug_line() const;
  // The packet group still open.
  const std::optional<PacketGroup>& current_group() const { return current_group_; }

  // The rate last commanded to the encoder (bit/s); the quality controller keeps it up to date.
  std::uint64_t start_bitrate_bps = 0;
  double delay_estimate_bps = 0;
  double loss_estimate_bps = 0;
  bool delay_active = false;
  RateControlState state = RateControlState::Hold;
  std::optional<double> capacity_guess;
  BandwidthUsage hypothesis = BandwidthUsage::Normal;
  double threshold_ms = 12.5;
  double trend = 0;
  std::uint32_t num_deltas = 0;
  std::uint64_t feedback_count = 0;
  std::uint64_t empty_feedback_count = 0;
  std::uint64_t result_count = 0;
  std::uint64_t received_count = 0;

 private:
  struct Received {
    std::int64_t send_us;
    std::int64_t arrival_us;
    std::uint16_t size;
  };

  std::int64_t unwrap_arrival(std::int64_t arrival_us);
  // Feeds one received packet to the grouping; answers the detector's verdict when a detection ran.
  std::optional<BandwidthUsage> group_packet(const Received& packet);
  BandwidthUsage detect(double slope, double ts_ms);
  void control_rate(Instant now, BandwidthUsage signal, std::optional<double> acked);

  std::optional<Instant> last_update_;
  std::optional<Instant> last_decrease_;
  // Negative while no overuse is being timed.
  double time_over_using_ms_ = -1.0;
  std::uint32_t overuse_counter_ = 0;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::deque<std::pair<double, double>> history_;
  std::optional<std::int64_t> first_arrival_us_;
  std::optional<std::int64_t> last_arrival_us_;
  std::optional<std::int64_t> send_origin_us_;
  std::optional<PacketGroup> current_group_;
  std::optional<PacketGroup> previous_group_;
  RateWindow sent_window_;
  RateWindow acked_window_;
};

// A handle on one connection's estimator; copies share it. The state is locked only for the length
// of one call, never across a wait.
class SharedBwe {
 public:
  class Locked {
   public:
    BweState* operator->() const { return state_; }
    BweState& operator*() const { return *state_; }

   private:
    friend class SharedBwe;
    Locked(std::mutex& mu, BweState& state) : lock_(mu), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    BweState* state_;
  };

  explicit SharedBwe(std::uint64_t start_bitrate_bps)
      : shared_(std::make_shared<Shared>(start_bitrate_bps)) {}

  Locked lock() const { return Locked(shared_->mu, shared_->state); }

 private:
  struct Shared {
    explicit Shared(std::uint64_t start) : state(start) {}
    std::mutex mu;
    BweState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::server
