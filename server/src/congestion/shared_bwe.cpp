/*
 * Estimates the bandwidth of a link from transport-wide feedback. on_feedback() fills the sent and
 * acked rate windows, gathers packets into send-time groups and fits a line through their smoothed
 * delay; detect() turns the slope into a usage verdict, and control_rate() moves the delay-based
 * estimate by it. published_bps() combines that with loss_estimate_bps. Reports depend on the ones
 * before them through the unwrapped arrival clock, the open group and the adaptive threshold, so
 * they must be fed in order. Nothing here takes a lock; callers guard the state.
 */
#include "server/congestion/shared_bwe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace velkor::server {

namespace {

// Rate windows look back this far.
constexpr std::int64_t kWindowSpanUs = 500'000;
// A window's rate is only read once its packets span this long.
constexpr std::int64_t kMinRateSpanUs = 100'000;
// Packets sent within this long of a group's first packet belong to the group.
constexpr std::int64_t kGroupSpanUs = 5'000;
// The period of transport-wide feedback's 24-bit reference time in 64 ms units.
constexpr std::int64_t kArrivalPeriodUs = (std::int64_t{1} << 24) * 64'000;
constexpr std::size_t kTrendlinePoints = 20;
constexpr double kSmoothing = 0.9;
constexpr double kMinThresholdMs = 6.0;
constexpr double kMaxThresholdMs = 600.0;
// Beyond the threshold by more than this, a sample is an outlier the threshold does not follow.
constexpr double kThresholdOutlierMs = 15.0;
constexpr double kThresholdUpGain = 0.0087;
constexpr double kThresholdDownGain = 0.039;
constexpr double kMaxThresholdStepMs = 100.0;
constexpr std::uint32_t kMaxDeltasForGain = 60;
constexpr double kTrendGain = 4.0;
constexpr double kOverusingTimeMs = 10.0;
constexpr std::uint32_t kOverusesBeforeSignal = 2;
constexpr auto kMinDecreaseInterval = std::chrono::milliseconds(200);
constexpr double kDecreaseFactor = 0.85;
constexpr double kMultiplicativeGrowth = 1.08;
// Near the remembered capacity the estimate creeps up by this much per second.
constexpr double kAdditiveGrowthBps = 24'000.0;
constexpr double kNearCapacity = 0.9;
// An acked rate this far above the remembered capacity means the capacity has grown.
constexpr double kCapacityOutgrown = 1.25;

// Oversized values saturate at 65535 instead of wrapping to a small size.
std::uint16_t window_size(std::uint32_t size) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(size, std::numeric_limits<std::uint16_t>::max()));
}

// The % operator keeps the sign of the dividend, so -1 with a period of 10 gives -1 and is lifted
// to 9.
std::int64_t positive_mod(std::int64_t value, std::int64_t period) {
  const std::int64_t r = value % period;
  return r < 0 ? r + period : r;
}

// Shortest decimal form, always with a decimal part ("2250000.0").
std::string decimal(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string optional_decimal(std::optional<double> value) {
  return value ? "Some(" + decimal(*value) + ")" : "None";
}

}  // namespace

std::string_view to_string(RateControlState state) {
  switch (state) {
    case RateControlState::Hold:
      return "Hold";
    case RateControlState::Increase:
      return "Increase";
    case RateControlState::Decrease:
      return "Decrease";
  }
  // Reached for a value that no case names.
  return "Hold";
}

std::string_view to_string(BandwidthUsage usage) {
  switch (usage) {
    case BandwidthUsage::Normal:
      return "Normal";
    case BandwidthUsage::Overuse:
      return "Overuse";
    case BandwidthUsage::Underuse:
      return "Underuse";
  }
  return "Normal";
}

void RateWindow::push(WindowEntry entry) {
  entries.push_back(entry);
  bytes += entry.size;
  // The loop cannot empty the deque, since the newest entry is 0 away from itself. `bytes` stays
  // the sum of the entries left, and an entry older than the front evicts nothing.
  while (entry.time_us - entries.front().time_us > kWindowSpanUs) {
    bytes -= entries.front().size;
    entries.pop_front();
  }
}

std::optional<double> RateWindow::rate_bps() const {
  if (entries.empty()) return std::nullopt;
  const std::int64_t span = entries.back().time_us - entries.front().time_us;
  // Also covers a negative span from reordered packets and keeps the division from meeting zero.
  // 125,000 bytes over 400,000 us read as 2,500,000 bps.
  if (span < kMinRateSpanUs) return std::nullopt;
  return static_cast<double>(bytes) * 8.0 * 1'000'000.0 / static_cast<double>(span);
}

void BweState::reset(std::uint64_t start) {
  // A fresh state also gives back the storage of the history and the windows.
  *this = BweState(start);
}

void BweState::on_feedback(Instant now, std::span<const webrtc::TwccPacketResult> results) {
  // Lost packets count here too, because this window measures what was sent.
  for (const auto& result : results) {
    if (!send_origin_us_) send_origin_us_ = result.send_time_us;
    // Times are relative to the first packet reported; one sent before it counts as 0.
    const std::int64_t t = std::max<std::int64_t>(result.send_time_us - *send_origin_us_, 0);
    sent_window_.push({t, window_size(result.size_bytes)});
  }
  std::vector<Received> received;
  for (const auto& result : results) {
    if (!result.received || !result.arrival_time_us) continue;
    // unwrap_arrival() remembers its last result, so it must run once per packet, in report order.
    received.push_back(
        {result.send_time_us, unwrap_arrival(*result.arrival_time_us), window_size(result.size_bytes)});
  }

  ++feedback_count;
  result_count += results.size();
  received_count += received.size();
  if (received.empty()) {
    ++empty_feedback_count;
    // Without arrivals the estimate, its state and last_update_ stay as they are.
    return;
  }
  delay_active = true;

  for (const auto& packet : received) acked_window_.push({packet.arrival_us, packet.size});
  const std::optional<double> acked = acked_bitrate();

  // A report in which no detection ran counts as normal use.
  BandwidthUsage signal = BandwidthUsage::Normal;
  for (const auto& packet : received) {
    // The last verdict in the report wins; packets that complete no detection leave the earlier
    // one in place.
    if (auto verdict = group_packet(packet)) signal = *verdict;
  }
  control_rate(now, signal, acked);
}

// Extends the wrapping arrival clock by choosing the value nearest the previous arrival, at most
// half a period away, so reordered packets can step back. With period P, a last arrival of P -
// 1000 and a new reading of 500, delta is 1500 and the result P + 500.
std::int64_t BweState::unwrap_arrival(std::int64_t arrival_us) {
  const std::int64_t wrapped = positive_mod(arrival_us, kArrivalPeriodUs);
  std::int64_t unwrapped = wrapped;
  if (last_arrival_us_) {
    const std::int64_t last = *last_arrival_us_;
    const std::int64_t half = kArrivalPeriodUs / 2;
    const std::int64_t delta =
        positive_mod(wrapped - positive_mod(last, kArrivalPeriodUs) + half, kArrivalPeriodUs) - half;
    unwrapped = last + delta;
  }
  last_arrival_us_ = unwrapped;
  return unwrapped;
}

// Returns a verdict only when a packet opens a new group and the trendline is full. A full line
// needs 20 deltas, thus 21 completed groups, so the first verdict can come when the 22nd group
// opens.
std::optional<BandwidthUsage> BweState::group_packet(const Received& packet) {
  const PacketGroup opened{packet.arrival_us, packet.send_us, packet.send_us};
  if (!current_group_) {
    current_group_ = opened;
    return std::nullopt;
  }
  PacketGroup& group = *current_group_;
  // A packet sent before the group began counts as 0 and joins it.
  const std::int64_t since_first = std::max<std::int64_t>(packet.send_us - group.first_send_us, 0);
  if (since_first <= kGroupSpanUs) {
    // A packet sent before the group's latest one does not move the group's arrival.
    if (packet.send_us >= group.last_send_us) {
      group.last_send_us = packet.send_us;
      group.arrival_us = packet.arrival_us;
    }
    return std::nullopt;
  }

  const PacketGroup completed = group;
  current_group_ = opened;
  if (!previous_group_) {
    previous_group_ = completed;
    return std::nullopt;
  }
  const std::int64_t send_delta =
      std::max<std::int64_t>(completed.last_send_us - previous_group_->last_send_us, 0);
  const std::int64_t arrival_delta = completed.arrival_us - previous_group_->arrival_us;
  previous_group_ = completed;

  // Groups sent 10 ms apart that arrive 13 ms apart add 3 ms of queuing delay; a negative value
  // means the queue drained.
  const double delay_ms = static_cast<double>(arrival_delta - send_delta) / 1000.0;
  if (num_deltas < std::numeric_limits<std::uint32_t>::max()) ++num_deltas;
  accumulated_delay_ms_ += delay_ms;
  // Moves a tenth of the way to the accumulated delay, so a single late group barely bends the
  // line.
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;

  if (!first_arrival_us_) first_arrival_us_ = completed.arrival_us;
  const double x_ms = static_cast<double>(completed.arrival_us - *first_arrival_us_) / 1000.0;
  history_.emplace_back(x_ms, smoothed_delay_ms_);
  if (history_.size() > kTrendlinePoints) history_.pop_front();
  if (history_.size() < kTrendlinePoints) return std::nullopt;

  // Least-squares slope of smoothed delay against arrival time: above zero while delay builds up.
  double mean_x = 0;
  double mean_y = 0;
  for (const auto& [x, y] : history_) {
    mean_x += x;
    mean_y += y;
  }
  mean_x /= static_cast<double>(history_.size());
  mean_y /= static_cast<double>(history_.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& [x, y] : history_) {
    numerator += (x - mean_x) * (y - mean_y);
    denominator += (x - mean_x) * (x - mean_x);
  }
  // Happens when the points all share one arrival time, which leaves the slope undefined.
  if (denominator == 0) return std::nullopt;
  return detect(numerator / denominator, static_cast<double>(arrival_delta) / 1000.0);
}

BandwidthUsage BweState::detect(double slope, double ts_ms) {
  // The slope weighs more as deltas accumulate, up to 60: a slope of 0.05 gives 4 after 20 deltas
  // and 12 from 60 on.
  const double modified = std::min(num_deltas, kMaxDeltasForGain) * slope * kTrendGain;
  if (modified > threshold_ms) {
    // A negative time marks that no overuse is being timed, so the first sample over the threshold
    // counts for half its interval.
    time_over_using_ms_ = time_over_using_ms_ < 0 ? ts_ms / 2 : time_over_using_ms_ + ts_ms;
    ++overuse_counter_;
    // Overuse needs enough time, at least two samples and a slope that is not easing off. Until
    // then the previous hypothesis stands and is returned.
    if (time_over_using_ms_ > kOverusingTimeMs && overuse_counter_ >= kOverusesBeforeSignal &&
        slope >= trend) {
      time_over_using_ms_ = 0;
      overuse_counter_ = 0;
      hypothesis = BandwidthUsage::Overuse;
    }
  } else {
    hypothesis = modified < -threshold_ms ? BandwidthUsage::Underuse : BandwidthUsage::Normal;
    time_over_using_ms_ = -1.0;
    overuse_counter_ = 0;
  }
  // Updated after the comparison above, which needs the slope of the previous call.
  trend = slope;

  const double magnitude = std::fabs(modified);
  if (!(magnitude > threshold_ms + kThresholdOutlierMs)) {
    const double gain = magnitude < threshold_ms ? kThresholdDownGain : kThresholdUpGain;
    const double dt = std::clamp(ts_ms, 0.0, kMaxThresholdStepMs);
    // The threshold follows the magnitude, faster down than up. At 12 with a magnitude of 20 over
    // 50 ms it rises by 0.0087 * 8 * 50 = 3.48 to 15.48.
    threshold_ms += gain * (magnitude - threshold_ms) * dt;
    threshold_ms = std::clamp(threshold_ms, kMinThresholdMs, kMaxThresholdMs);
  }
  return hypothesis;
}

void BweState::control_rate(Instant now, BandwidthUsage signal, std::optional<double> acked) {
  switch (signal) {
    case BandwidthUsage::Overuse: {
      // A clock reading before the last decrease counts as no time passed.
      const bool may_decrease =
          !last_decrease_ || (now >= *last_decrease_ && now - *last_decrease_ >= kMinDecreaseInterval);
      if (may_decrease) {
        if (acked) {
          // Cuts from the rate that got through, not from the estimate: 2,000,000 bps acked gives
          // 1,700,000, subject to the floor.
          delay_estimate_bps = std::fmax(kDecreaseFactor * *acked, kMinEstimateBps);
          capacity_guess = acked;
        } else {
          delay_estimate_bps = std::fmax(kDecreaseFactor * delay_estimate_bps, kMinEstimateBps);
        }
        last_decrease_ = now;
      }
      // Set even when the last decrease was too recent to cut again; the estimate then stays put.
      state = RateControlState::Hold;
      break;
    }
    case BandwidthUsage::Underuse:
      state = RateControlState::Hold;
      break;
    case BandwidthUsage::Normal: {
      state = RateControlState::Increase;
      // The first report grows nothing, and later gaps count for at most one second, so a long
      // pause adds no more than 8%.
      double dt_s = 0;
      if (last_update_ && *last_update_ <= now) {
        const auto elapsed = now - *last_update_;
        dt_s =
            elapsed >= std::chrono::seconds(1)
                ? 1.0
                : static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                      1e9;
      }
      const double current = delay_estimate_bps;
      double next = 0;
      if (acked && capacity_guess && *acked > kCapacityOutgrown * *capacity_guess) {
        // The link now carries more than remembered, so growth becomes multiplicative again until
        // the next overuse sets a new guess.
        capacity_guess.reset();
        next = current * std::pow(kMultiplicativeGrowth, dt_s);
      } else if (capacity_guess && current >= kNearCapacity * *capacity_guess) {
        // Reports 100 ms apart add 2400 bps.
        next = current + kAdditiveGrowthBps * dt_s;
      } else {
        next = current * std::pow(kMultiplicativeGrowth, dt_s);
      }
      // growth_cap() never returns less than the current estimate, so a normal report cannot lower
      // it.
      delay_estimate_bps = std::fmax(std::fmin(next, growth_cap(current)), kMinEstimateBps);
      break;
    }
  }
  // Updated on holds and decreases too, so time spent there is not credited to the next increase.
  last_update_ = now;
}

double BweState::growth_cap(double current) const {
  const std::optional<double> acked = acked_bitrate();
  if (!acked) return std::numeric_limits<double>::infinity();
  const double configured = static_cast<double>(start_bitrate_bps);
  // A sender using under a quarter of its configured rate has not probed the link: no growth.
  if (0.25 * configured > *acked) return current;
  // With 4 Mbps configured and 3 Mbps acked, the estimate may grow to 6 Mbps; one already above
  // that stays where it is.
  return std::fmax(current, 1.5 * std::fmax(*acked, configured));
}

std::uint64_t BweState::published_bps() const {
  // fmin and fmax pass over a NaN operand.
  double value = delay_active ? std::fmin(delay_estimate_bps, loss_estimate_bps) : loss_estimate_bps;
  value = std::fmax(value, kMinEstimateBps);
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // Checked before the cast, which is undefined for a double that does not fit in 64 bits.
  if (value >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// `fb` shows reports without arrivals over all reports. `deltas` counts packet results, lost ones
// included, unlike num_deltas, which counts group pairs.
std::string BweState::debug_line() const {
  return fmt::format(
      "published={} delay_active={} A={:.0f} state={} capacity_guess={} As={:.0f} acked={} sent={} "
      "hypothesis={} trend={:.4f} threshold_ms={:.2f} num_deltas={} fb={}/{} empty deltas={} matched={}",
      published_bps(), delay_active, delay_estimate_bps, to_string(state), optional_decimal(capacity_guess),
      loss_estimate_bps, optional_decimal(acked_bitrate()), optional_decimal(sent_bitrate()),
      to_string(hypothesis), trend, threshold_ms, num_deltas, empty_feedback_count, feedback_count,
      result_count, received_count);
}

}  // namespace velkor::server
