#pragma once

// Checks that an object is called only on the thread that owns it: the thread that made the checker,
// or, after detach(), the next thread that checks. An object whose interface names its thread holds
// one and checks at each entry; in builds with assertions a call from another thread panics there,
// naming the caller's place. Without assertions (NDEBUG) it checks nothing.

#include <atomic>
#include <source_location>
#include <thread>

#include "common/panic.h"

namespace velkor::common {

class ThreadChecker {
 public:
  ThreadChecker() = default;
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // The next thread that checks becomes the owner: for an object made on one thread for another.
  void detach() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  void check([[maybe_unused]] std::source_location where = std::source_location::current()) const {
#ifndef NDEBUG
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id() && owner_.compare_exchange_strong(owner, self)) return;
    if (owner != self) panic("called off the thread that owns the object", where);
#endif
  }

 private:
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
#endif
};

}  // namespace velkor::common
