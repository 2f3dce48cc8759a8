#pragma once

// How a test waits for what another thread or process brings about: by polling the condition, never
// by sleeping a guessed time. Header-only, so that the runtime's own tests use it without the rest of
// the fixtures.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace velkor::testing {

// Long enough for a loaded machine; a wait that ends in time costs nothing extra.
inline constexpr std::chrono::milliseconds kEventuallyTimeout{30'000};

// Polls `condition` every `interval` until it holds or `timeout` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = kEventuallyTimeout,
                       std::chrono::milliseconds interval = std::chrono::milliseconds{10}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

}  // namespace velkor::testing
