#pragma once

// A quality controller's surroundings for tests: a runtime to run its steps on, a hand-driven clock,
// the connection's estimator and desktop capture's command channel.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "server/congestion/bitrate_arbiter.h"
#include "server/congestion/quality_controller.h"
#include "server/congestion/shared_bwe.h"
#include "support/capture_test_support.h"

namespace velkor::server::controller_test {

struct Rate {
  std::uint32_t target = 0;
  std::uint32_t peak = 0;
  bool operator==(const Rate&) const = default;
  friend void PrintTo(const Rate& rate, std::ostream* os) {
    *os << "{" << rate.target << ", " << rate.peak << "}";
  }
};

using CaptureChannel = std::pair<runtime::Sender<DesktopCaptureMsg>, runtime::Receiver<DesktopCaptureMsg>>;

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture()
      : ControllerFixture(runtime::make_channel<DesktopCaptureMsg>(kDesktopCaptureCommandCapacity)) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
      // The future of a spawned task needs a result it can make up when the task fails.
      return std::move(*run(boxed(std::move(task))));
    } else {
      return run_on_strand(std::move(task));
    }
  }
  template <class T>
  static boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  template <class T>
  T run_on_strand(boost::asio::awaitable<T> task) {
    auto done = capture_test::start_on_strand(runtime_.executor(), std::move(task));
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("controller step did not finish");
    }
    return done.get();
  }

  // A controller of its own arbiter unless one is given.
  QualityController make(std::string encoder, std::uint64_t pixel_rate,
                         std::shared_ptr<BitrateArbiter> arbiter = nullptr) {
    if (!arbiter) arbiter = BitrateArbiter::create(capture_tx_, runtime_.executor());
    return run(QualityController::create(std::move(encoder), pixel_rate, bwe_, capture_tx_,
                                         std::move(arbiter), clock_));
  }

  // Makes the published estimate `bps` through the loss-based side alone.
  void set_published(std::uint64_t bps) {
    auto bwe = bwe_.lock();
    bwe->delay_active = false;
    bwe->loss_estimate_bps = static_cast<double>(bps);
  }

  // The bitrate commands capture has been sent since the last call; keyframe requests are counted.
  std::vector<Rate> take_bitrates() {
    std::vector<Rate> rates;
    while (auto command = capture_rx_.try_recv()) {
      if (const auto* rate = std::get_if<desktop_capture_msg::Bitrate>(&*command)) {
        rates.push_back({rate->target_kbps, rate->peak_kbps});
      } else if (std::holds_alternative<desktop_capture_msg::Keyframe>(*command)) {
        ++keyframes_;
      }
    }
    return rates;
  }

  std::size_t take_keyframes() {
    (void)take_bitrates();
    return std::exchange(keyframes_, 0);
  }

  runtime::Runtime runtime_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  SharedBwe bwe_{kInitialBweStartBps};
  runtime::Sender<DesktopCaptureMsg> capture_tx_;
  runtime::Receiver<DesktopCaptureMsg> capture_rx_;
  std::shared_ptr<BitrateArbiter> arbiter_ = BitrateArbiter::create(capture_tx_, runtime_.executor());
  std::size_t keyframes_ = 0;

 private:
  explicit ControllerFixture(CaptureChannel channel)
      : capture_tx_(std::move(channel.first)), capture_rx_(std::move(channel.second)) {}
};

}  // namespace velkor::server::controller_test
