// A platform simulator serving the sign-in routes, a run time for the sign-in's tasks, a manual
// clock for the polling pauses and the recording stand-in for the browser opener.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/error_codes.h"
#include "client_core/sign_in/sign_in_slot.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"
#include "testing/platform_simulator.h"
#include "testing/recording_opener.h"
#include "testing/sim_platform.h"

namespace velkor::client_core::test {

using namespace std::chrono_literals;

// Generous for a few loopback requests; a test that hits it has hung.
inline constexpr auto kBoundedWait = std::chrono::seconds(60);

// The command error the interface gets for a failure of the sign-in path: its code and its text.
template <class Error>
CommandError command_error_of(const Error& error) {
  return CommandError{error_code_of(error), error.text()};
}

using velkor::testing::RecordingOpener;

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override { restart_simulator(); }

  // A fresh simulator over the same state. Cases that abandon requests start with one, so that a
  // request of an earlier case arriving late cannot take a later case's scripted answer.
  void restart_simulator() {
    sim_.reset();
    auto sim = testing::PlatformSimulator::start();
    ASSERT_TRUE(sim) << sim.error();
    sim_ = std::move(*sim);
    state_.api_origin = sim_->origin();
    testing::register_sign_in_routes(*sim_, state_);
  }

  SignInServices services() {
    return SignInServices{runtime_.executor(), clock_, opener_, [] { return std::string("test-box"); }};
  }

  std::shared_ptr<const HttpClient> http() {
    auto client = HttpClient::create();
    EXPECT_TRUE(client) << client.error().text();
    return *client;
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
  }

  // Runs a task that does not wait on the clock.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(kBoundedWait) != std::future_status::ready)
      throw std::runtime_error("task did not finish");
    return future.get();
  }

  std::size_t token_requests() const { return sim_->requests_for("POST", "/oauth/token").size(); }

  // Moves the clock a second at a time whenever the sign-in task sleeps, until `future` is ready;
  // each move lets a woken task send its request and go back to sleep before the next one. Appends to
  // `token_times` the clock's seconds (from this call) at which token requests went out.
  template <class T>
  T drive(std::future<T>& future, std::vector<int>* token_times = nullptr) {
    const auto started = clock_->now();
    const auto give_up = std::chrono::steady_clock::now() + kBoundedWait;
    std::size_t seen = token_requests();
    const auto finished = [&] { return future.wait_for(0s) == std::future_status::ready; };
    // Until the task sleeps on the clock again or has finished, within the one overall bound.
    const auto settle = [&] {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (!testing::eventually([&] { return clock_->sleeper_count() != 0 || finished(); }, left, 1ms))
        throw std::runtime_error("sign-in did not finish");
    };
    for (int moves = 1;; ++moves) {
      settle();
      if (finished()) break;
      if (moves > 5000) throw std::runtime_error("sign-in kept polling");
      clock_->advance(1s);
      // A woken task is off the clock until its request is answered; one that is back already has
      // had its request recorded, since the simulator records a request before it answers.
      settle();
      const std::size_t now_seen = token_requests();
      const int at =
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - started).count());
      if (token_times != nullptr) token_times->insert(token_times->end(), now_seen - seen, at);
      seen = now_seen;
    }
    return future.get();
  }

  // The clock outlives the run time, whose unfinished tasks may still be parked on it.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime runtime_{2, 8};
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  testing::SimPlatformState state_;
  std::unique_ptr<testing::PlatformSimulator> sim_;
};

}  // namespace velkor::client_core::test
