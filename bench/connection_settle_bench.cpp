// The bitrate target's settling after a rate cut on a viewer's link: one test viewer in a network
// namespace of its own behind a link shaped on the host side (tc tbf), served by a connection on
// webrtcbin whose target reaches a live encoder of noise (it sends what it is told) through the
// arbiter, as it reaches desktop capture (the shaped-link tests' rig). Per cut: the link at 8 Mbit/s
// until the target is steady, then 2 Mbit/s; the time from the cut until the target is below 2000
// kbit/s and stays below for the hold, the lowest target after the cut and the target at the end of
// the hold. The link goes back to 8 Mbit/s between cuts.
//
//   testing/netns/in-netns.sh velkor-connection-settle-bench [--cuts 5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "capture_baseline.h"
#include "connection/shaped_link_rig.h"
#include "testing/netns.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace connection_test = velkor::server::connection_test;

// The link's rates (kbit/s).
constexpr std::uint32_t kSettleFastKbps = 8000;
constexpr std::uint32_t kSettleSlowKbps = 2000;
// Settled: below the slow rate with no target at or above it for kSettleHold; wanted within
// kSettleGoal of the cut, given up on after kSettleDeadline.
constexpr auto kSettleHold = 3s, kSettleGoal = 5s, kSettleDeadline = 30s;
// Steady on the fast link: every target of the last kSteadyFor within kSteadyBand of the latest;
// waited for at most kSteadyDeadline.
constexpr auto kSteadyFor = 3s, kSteadyDeadline = 30s;
constexpr double kSteadyBand = 0.10;

// When the trailing run of targets that all satisfy `inside` began; nullopt when the latest does not.
template <class Inside>
std::optional<Clock::time_point> run_start(const std::vector<connection_test::CaptureTarget>& targets,
                                           Inside inside) {
  std::optional<Clock::time_point> start;
  for (auto it = targets.rbegin(); it != targets.rend() && inside(it->kbps); ++it) start = it->at;
  return start;
}

// Whether the target has been steady, above the slow rate, for kSteadyFor.
bool steady(const std::vector<connection_test::CaptureTarget>& targets) {
  if (targets.empty() || targets.back().kbps <= kSettleSlowKbps) return false;
  const double latest = targets.back().kbps;
  const auto start =
      run_start(targets, [&](std::uint32_t kbps) { return std::abs(kbps - latest) <= latest * kSteadyBand; });
  return start && Clock::now() - *start >= kSteadyFor;
}

struct Cut {
  std::uint32_t before_kbps = 0;
  std::optional<double> settled_ms;  // none: not within kSettleDeadline
  std::uint32_t lowest_kbps = 0;
  std::uint32_t after_kbps = 0;
  double recovered_ms = 0;  // from the link's return to 8 Mbit/s to a steady target again
};

std::uint32_t lowest_since(const std::vector<connection_test::CaptureTarget>& targets,
                           Clock::time_point since) {
  std::uint32_t lowest = targets.empty() ? 0 : targets.back().kbps;
  for (const auto& target : targets) {
    if (target.at >= since) lowest = std::min(lowest, target.kbps);
  }
  return lowest;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int cuts = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--cuts") cuts = std::max(1, std::atoi(argv[i + 1]));
  }
  if (velkor::testing::netns_addresses().empty()) {
    return fail(std::string("run this in a network namespace: testing/netns/in-netns.sh ") + argv[0]);
  }
  std::printf("machine: %s; load average %.1f at the start; %d cuts from %u to %u kbit/s\n\n",
              velkor::bench::machine_model().c_str(), velkor::bench::load_average(), cuts, kSettleFastKbps,
              kSettleSlowKbps);

  connection_test::ShapedLinkRig rig;
  auto seat = rig.seat_on_link(1);
  if (!seat) return fail(seat.error());
  const std::string link = (*seat)->viewer->link().host_interface;
  if (auto limited = velkor::testing::limit_rate(link, kSettleFastKbps); !limited)
    return fail(limited.error());
  if (auto connected = rig.connect(**seat); !connected) return fail("no connection: " + connected.error());
  // A target that never steadies is cut all the same: the cut's row shows where it was.
  if (auto held = rig.relay_until([&] { return steady(rig.capture_targets()); }, kSteadyDeadline); !held) {
    if (held.error() != connection_test::kShapedTimedOut) return fail(held.error());
    std::printf("the target was not steady within %llds on the fast link (%u kbit/s): %s\n\n",
                static_cast<long long>(kSteadyDeadline.count()), rig.capture_target(), held.error().c_str());
  }

  std::printf(
      "| cut | target before | settled after | lowest | at the end of the hold | back to steady on 8 "
      "Mbit/s |\n|---|---|---|---|---|---|\n");
  std::vector<Cut> done;
  int status = 0;
  for (int n = 1; n <= cuts; ++n) {
    Cut cut;
    cut.before_kbps = rig.capture_target();
    if (auto limited = velkor::testing::limit_rate(link, kSettleSlowKbps); !limited)
      return fail(limited.error());
    const auto cut_at = Clock::now();
    const auto below = [](std::uint32_t kbps) { return kbps < kSettleSlowKbps; };
    auto settled = rig.relay_until(
        [&] {
          const auto start = run_start(rig.capture_targets(), below);
          return start && Clock::now() - std::max(*start, cut_at) >= kSettleHold;
        },
        kSettleDeadline);
    if (!settled && settled.error() != connection_test::kShapedTimedOut) return fail(settled.error());
    if (settled) {
      const auto start = std::max(*run_start(rig.capture_targets(), below), cut_at);
      cut.settled_ms = std::chrono::duration<double, std::milli>(start - cut_at).count();
    } else {
      status = 1;
    }
    cut.lowest_kbps = lowest_since(rig.capture_targets(), cut_at);
    cut.after_kbps = rig.capture_target();

    if (auto limited = velkor::testing::limit_rate(link, kSettleFastKbps); !limited)
      return fail(limited.error());
    const auto restored_at = Clock::now();
    auto recovered = rig.relay_until([&] { return steady(rig.capture_targets()); }, kSteadyDeadline);
    cut.recovered_ms = velkor::bench::ms_since(restored_at);
    if (!recovered && recovered.error() != connection_test::kShapedTimedOut) return fail(recovered.error());
    const std::string settled_text =
        cut.settled_ms ? std::to_string(static_cast<long>(*cut.settled_ms)) + " ms" : "not within 30 s";
    std::printf("| %d | %u kbit/s | %s | %u kbit/s | %u kbit/s | %s |\n", n, cut.before_kbps,
                settled_text.c_str(), cut.lowest_kbps, cut.after_kbps,
                recovered ? (std::to_string(static_cast<long>(cut.recovered_ms)) + " ms").c_str()
                          : "not within 30 s");
    std::fflush(stdout);
    done.push_back(cut);
  }

  std::vector<double> settle_ms;
  for (const auto& cut : done) {
    if (cut.settled_ms) settle_ms.push_back(*cut.settled_ms);
  }
  if (!settle_ms.empty()) {
    std::printf("\nsettled in %zu of %zu cuts: p50 %.0f ms, max %.0f ms\n", settle_ms.size(), done.size(),
                velkor::bench::percentile(settle_ms, 0.50),
                *std::max_element(settle_ms.begin(), settle_ms.end()));
  }
  const bool met = settle_ms.size() == done.size() &&
                   std::ranges::all_of(settle_ms, [](double ms) { return ms <= kSettleGoal / 1ms; });
  std::printf("settled within %llds after every cut: %s\n", static_cast<long long>(kSettleGoal.count()),
              met ? "yes" : "no");
  if (!rig.stop()) std::fprintf(stderr, "the connection did not end within 30 s\n");
  std::printf("load average %.1f at the end\n", velkor::bench::load_average());
  return status;
}
