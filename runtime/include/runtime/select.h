#pragma once

// A biased select for task loops: branches are checked in the order they were added and the first
// that is ready runs its handler; the others are left as they were. Waiting never consumes: the
// branches are polled in order and only the winner takes its item, so a losing channel branch loses
// no item. Build the Select afresh for each pass of a loop.
//
// Cost: a pass polls its branches and, only when none is ready, makes one waiter that every branch
// registers with its primitive (a wait-list entry, a token callback or a clock alarm) and parks on
// it once. No coroutine is spawned, so a Select may run once per frame. The exception is
// branch::completes, which runs its awaitable beside the select: one spawned coroutine for each run()
// that has to wait. Keep it out of per-frame loops.
//
// A completes branch is the one kind that consumes before it has won: its awaitable takes its item
// (a channel's, a task's result) as it finishes. So the order bends for it: once its awaitable has
// finished, it wins whatever its place, and before any other branch takes its item a running
// awaitable is cancelled and awaited (a value it still makes then wins instead). A value it made is
// thus never dropped. A Select holds at most one completes branch, since only one value can be
// handed over.
//
// Strand rule: run() runs on the strand of the task that owns the branches' receivers (every task
// started with spawn() has one; block_on in the tests too). The registrations are made and dropped on
// that strand, and a completes branch's awaitable runs on it beside the select. run() asserts that it
// runs inside a strand.
//
//   Select select;
//   select.on(branch::cancelled(shutdown), [&] { stop = true; })
//       .on(branch::recv(commands), [&](std::optional<Command> c) -> boost::asio::awaitable<void> { ... })
//       .on(branch::deadline(*clock, refresh_at), [&] { ... });
//   co_await select.run();

#include "runtime/broadcast.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/detail/waiter.h"
#include "runtime/interval.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::runtime {

// What a branch is given to wake its Select: the one waiter of the run and the executor (strand) of
// the task that parks on it.
struct SelectWake {
  std::shared_ptr<detail::Waiter> waiter;
  boost::asio::any_io_executor executor;
};

// What Select needs of a branch. arm() answers true when the branch is ready now; otherwise it
// arranges for the wake's waiter to be woken when the branch may have become ready, taking nothing.
// disarm() calls that off (also when nothing is armed). poll() takes the branch's value if it is
// ready, without waiting. A source that starts work of its own (branch::completes) also has stop(),
// which ends that work early, settled(), false while the work still runs (run() waits for it on the
// wake's waiter, which the work wakes when it ends), and produced(), true once the work has made the
// branch's value (or failed), which it then holds until poll().
template <class S>
concept SelectSource = requires(S& s, const SelectWake& wake) {
  { s.arm(wake) } -> std::same_as<bool>;
  {s.disarm()};
  {s.poll()};
};

template <class S>
using SelectValue = typename decltype(std::declval<S&>().poll())::value_type;

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a branch after the ones already added. `handler` takes the branch's value (nothing for
  // branches without one) and returns void or awaitable<void>.
  template <SelectSource Source, class Handler>
  Select& on(Source source, Handler handler) {
    if constexpr (requires { source.produced(); }) {
      assert(!holds_completes_ && "a Select holds at most one completes branch");
      holds_completes_ = true;
    }
    branches_.push_back(std::make_unique<Branch<Source, Handler>>(std::move(source), std::move(handler)));
    return *this;
  }

  // Waits until a branch is ready, runs the handler of the first ready one in order and answers its
  // position. With no branches it waits until cancelled. Cancelling it takes nothing.
  boost::asio::awaitable<std::size_t> run();

 private:
  struct BranchBase {
    virtual ~BranchBase() = default;
    virtual bool arm(const SelectWake& wake) = 0;
    virtual void disarm() = 0;
    virtual void retire() = 0;
    // Ends work the branch started (it may still make its value while it ends).
    virtual void stop() = 0;
    // False while something the branch started still runs.
    virtual bool settled() const = 0;
    // The branch's own work has made its value (or failed): it wins before any other.
    virtual bool produced() const = 0;
    virtual bool poll() = 0;
    // Runs a plain handler at once; an asynchronous one is handed back to be awaited.
    virtual std::optional<boost::asio::awaitable<void>> fire() = 0;
  };

  template <class Source, class Handler>
  struct Branch final : BranchBase {
    using Value = SelectValue<Source>;
    using HandlerResult =
        std::conditional_t<std::is_same_v<Value, std::monostate>, std::invoke_result<Handler&>,
                           std::invoke_result<Handler&, Value&&>>;
    Branch(Source s, Handler h) : source(std::move(s)), handler(std::move(h)) {}

    bool arm(const SelectWake& wake) override { return source.arm(wake); }
    void disarm() override { source.disarm(); }
    void retire() override {
      source.disarm();
      stop();
    }
    void stop() override {
      if constexpr (requires { source.stop(); }) source.stop();
    }
    bool settled() const override {
      if constexpr (requires { source.settled(); }) {
        return source.settled();
      } else {
        return true;
      }
    }
    bool produced() const override {
      if constexpr (requires { source.produced(); }) {
        return source.produced();
      } else {
        return false;
      }
    }
    bool poll() override {
      taken = source.poll();
      return taken.has_value();
    }
    std::optional<boost::asio::awaitable<void>> fire() override {
      if constexpr (std::is_void_v<typename HandlerResult::type>) {
        if constexpr (std::is_same_v<Value, std::monostate>) {
          handler();
        } else {
          handler(std::move(*taken));
        }
        return std::nullopt;
      } else if constexpr (std::is_same_v<Value, std::monostate>) {
        return handler();
      } else {
        return handler(std::move(*taken));
      }
    }

    Source source;
    Handler handler;
    std::optional<Value> taken;
  };

  std::vector<std::unique_ptr<BranchBase>> branches_;
  bool holds_completes_ = false;
};

// Branch sources. Each refers to its primitive, which must outlive the Select.
namespace branch {

class Cancelled {
 public:
  explicit Cancelled(CancellationToken token) : token_(std::move(token)) {}
  bool arm(const SelectWake& wake) {
    if (token_.is_cancelled()) return true;
    if (!registration_) {
      registration_ = token_.on_cancel([waiter = wake.waiter] { detail::wake(waiter); });
    }
    return false;
  }
  void disarm() { registration_.reset(); }
  std::optional<std::monostate> poll() {
    if (token_.is_cancelled()) return std::monostate{};
    return std::nullopt;
  }

 private:
  CancellationToken token_;
  std::optional<CancelRegistration> registration_;
};
inline Cancelled cancelled(CancellationToken token) {
  return Cancelled(std::move(token));
}

// Ready once `clock` reaches `at`.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::time_point at) : clock_(&clock), at_(at) {}
  bool arm(const SelectWake& wake) {
    if (clock_->now() >= at_) return true;
    if (!alarm_) alarm_ = clock_->alarm(at_, wake.waiter, wake.executor);
    return false;
  }
  void disarm() { alarm_.reset(); }
  std::optional<std::monostate> poll() {
    if (clock_->now() >= at_) return std::monostate{};
    return std::nullopt;
  }

 private:
  Clock* clock_;
  Clock::time_point at_;
  std::unique_ptr<detail::Alarm> alarm_;
};
inline Deadline deadline(Clock& clock, Clock::time_point at) {
  return Deadline(clock, at);
}

// Gives the tick's scheduled time.
class Tick {
 public:
  explicit Tick(Interval& interval) : interval_(&interval) {}
  bool arm(const SelectWake& wake) {
    if (interval_->clock().now() >= interval_->next()) return true;
    if (!alarm_) alarm_ = interval_->clock().alarm(interval_->next(), wake.waiter, wake.executor);
    return false;
  }
  void disarm() { alarm_.reset(); }
  std::optional<Clock::time_point> poll() { return interval_->try_tick(); }

 private:
  Interval* interval_;
  std::unique_ptr<detail::Alarm> alarm_;
};
inline Tick tick(Interval& interval) {
  return Tick(interval);
}

namespace detail_branch {

// The registration of a Select's waiter with one receiver's wait list.
template <class Rx>
class ReadyArm {
 public:
  explicit ReadyArm(Rx& rx) : rx_(&rx) {}
  ReadyArm(ReadyArm&& other) noexcept : rx_(other.rx_), armed_(std::exchange(other.armed_, nullptr)) {}
  ReadyArm& operator=(ReadyArm&&) = delete;
  ~ReadyArm() { disarm(); }

  bool arm(const SelectWake& wake) {
    if (rx_->arm_ready(wake.waiter)) return true;
    armed_ = wake.waiter.get();
    return false;
  }
  void disarm() {
    if (armed_) rx_->disarm_ready(std::exchange(armed_, nullptr));
  }
  Rx& rx() const { return *rx_; }

 private:
  Rx* rx_;
  const detail::Waiter* armed_ = nullptr;
};

}  // namespace detail_branch

// Gives the item, or nothing once the channel has ended.
template <class T>
class Recv {
 public:
  explicit Recv(Receiver<T>& rx) : ready_(rx) {}
  bool arm(const SelectWake& wake) { return ready_.arm(wake); }
  void disarm() { ready_.disarm(); }
  std::optional<std::optional<T>> poll() {
    auto r = ready_.rx().try_recv();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == TryRecvError::kClosed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }

 private:
  detail_branch::ReadyArm<Receiver<T>> ready_;
};
template <class T>
Recv<T> recv(Receiver<T>& rx) {
  return Recv<T>(rx);
}

// Gives what BroadcastReceiver::recv() would.
template <class T>
class BroadcastRecv {
 public:
  explicit BroadcastRecv(BroadcastReceiver<T>& rx) : ready_(rx) {}
  bool arm(const SelectWake& wake) { return ready_.arm(wake); }
  void disarm() { ready_.disarm(); }
  std::optional<std::expected<T, BroadcastRecvError>> poll() {
    auto r = ready_.rx().try_recv();
    if (r) return std::expected<T, BroadcastRecvError>(std::move(*r));
    if (const auto* lagged = std::get_if<Lagged>(&r.error())) {
      return std::expected<T, BroadcastRecvError>(std::unexpected(*lagged));
    }
    if (std::holds_alternative<Closed>(r.error())) {
      return std::expected<T, BroadcastRecvError>(std::unexpected(Closed{}));
    }
    return std::nullopt;
  }

 private:
  detail_branch::ReadyArm<BroadcastReceiver<T>> ready_;
};
template <class T>
BroadcastRecv<T> recv(BroadcastReceiver<T>& rx) {
  return BroadcastRecv<T>(rx);
}

// Ready while anyone receives from `tx`: a producer that works only for receivers waits here for the
// first one instead of looking on a timer.
template <class T>
class Subscribed {
 public:
  explicit Subscribed(const BroadcastSender<T>& tx) : ready_(tx) {}
  bool arm(const SelectWake& wake) { return ready_.arm(wake); }
  void disarm() { ready_.disarm(); }
  std::optional<std::monostate> poll() {
    if (ready_.rx().receiver_count() != 0) return std::monostate{};
    return std::nullopt;
  }

 private:
  detail_branch::ReadyArm<const BroadcastSender<T>> ready_;
};
template <class T>
Subscribed<T> subscribed(const BroadcastSender<T>& tx) {
  return Subscribed<T>(tx);
}

// Gives what OneshotReceiver::recv() would.
template <class T>
class OneshotRecv {
 public:
  explicit OneshotRecv(OneshotReceiver<T>& rx) : ready_(rx) {}
  bool arm(const SelectWake& wake) { return ready_.arm(wake); }
  void disarm() { ready_.disarm(); }
  std::optional<std::expected<T, OneshotError>> poll() {
    auto r = ready_.rx().try_recv();
    if (r) return std::expected<T, OneshotError>(std::move(*r));
    if (r.error() == OneshotTryError::kSenderDropped) {
      return std::expected<T, OneshotError>(std::unexpected(OneshotError::kSenderDropped));
    }
    return std::nullopt;
  }

 private:
  detail_branch::ReadyArm<OneshotReceiver<T>> ready_;
};
template <class T>
OneshotRecv<T> recv(OneshotReceiver<T>& rx) {
  return OneshotRecv<T>(rx);
}

// Gives what WatchReceiver::changed() would: true for a new value (marked seen), false once the
// sender is gone.
template <class T>
class Changed {
 public:
  explicit Changed(WatchReceiver<T>& rx) : ready_(rx) {}
  bool arm(const SelectWake& wake) { return ready_.arm(wake); }
  void disarm() { ready_.disarm(); }
  std::optional<bool> poll() { return ready_.rx().try_changed(); }

 private:
  detail_branch::ReadyArm<WatchReceiver<T>> ready_;
};
template <class T>
Changed<T> changed(WatchReceiver<T>& rx) {
  return Changed<T>(rx);
}

// Runs `factory()` while the select waits, as a coroutine of its own on the select's strand (the one
// branch that spawns: see the cost note above). The awaitable consumes as it finishes, so its value is
// never dropped: once it has finished, this branch wins whatever its place; when another branch is
// about to win, the awaitable is first cancelled through its cancellation slot and awaited, and if it
// still makes its value (it finished before the cancellation reached it) this branch wins instead.
// Cancelled without a value, it is started again (the factory called anew) should the select have to
// wait once more, and by the next Select's run(); so use it for awaitables that take nothing when
// cancelled (the waits of this library's primitives, JoinHandle::join). run() returns only once the
// awaitable has ended. A failure of the awaitable (other than its cancellation by the select) comes out
// of run(). If run() itself is cancelled, the awaitable is cancelled and awaited and what it made is
// dropped.
template <class F>
class Completes {
 public:
  using Result = typename decltype(std::declval<F&>()())::value_type;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

  explicit Completes(F factory) : factory_(std::move(factory)) {}
  Completes(Completes&&) noexcept = default;
  Completes& operator=(Completes&&) = delete;

  bool arm(const SelectWake& wake) {
    if (!run_ || ended_empty()) start(wake);
    return produced();
  }
  // The awaitable keeps running across the waits of one run().
  void disarm() {}
  // Before its coroutine has begun it is only told not to begin: cancelling a spawned coroutine before
  // its body runs throws out of its thread with Boost 1.81.
  void stop() {
    if (!run_) return;
    if (!run_->started) {
      run_->abandoned = true;
    } else if (!run_->finished && !run_->stopping) {
      run_->stopping = true;
      run_->signal.emit(boost::asio::cancellation_type::terminal);
    }
  }
  // A started awaitable may refer to the factory, which lives in the Select: it must have ended.
  bool settled() const { return !run_ || !run_->started || run_->finished; }
  bool produced() const { return run_ && run_->finished && (run_->result || run_->error); }
  std::optional<Value> poll() {
    if (!produced()) return std::nullopt;
    if (run_->error) std::rethrow_exception(std::exchange(run_->error, nullptr));
    return std::exchange(run_->result, std::nullopt);
  }

 private:
  // Shared by the select and the spawned coroutine; both touch it only on the select's strand.
  struct Run {
    std::shared_ptr<detail::Waiter> waiter;
    std::optional<Value> result;
    std::exception_ptr error;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
    bool stopping = false;
    boost::asio::cancellation_signal signal;
  };

  // Told not to begin, or cancelled without making anything: a later wait starts it afresh.
  bool ended_empty() const { return run_->abandoned || (run_->finished && !run_->result && !run_->error); }

  void start(const SelectWake& wake) {
    run_ = std::make_shared<Run>();
    run_->waiter = wake.waiter;
    auto work = factory_();
    auto body = wait(run_, std::move(work));
    // The completion handler keeps the signal alive: after the body has ended, the spawned
    // coroutine is resumed once more (clearing its slot) before the handler runs, possibly after
    // the Select has let go of the run. Memory freed earlier would be reused by the next run's
    // signal, and that late clearing would then wipe the next awaitable's cancellation.
    boost::asio::co_spawn(
        wake.executor, std::move(body),
        boost::asio::bind_cancellation_slot(run_->signal.slot(), [run = run_](std::exception_ptr) {}));
  }

  static bool aborted(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  static boost::asio::awaitable<void> wait(std::shared_ptr<Run> run, boost::asio::awaitable<Result> work) {
    if (run->abandoned) co_return;
    run->started = true;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<Result>) {
        co_await std::move(work);
        run->result.emplace();
      } else {
        run->result.emplace(co_await std::move(work));
      }
    } catch (...) {
      error = std::current_exception();
    }
    run->finished = true;
    // The select's own cancellation is no failure; anything else is reported even after a stop.
    if (error && !(run->stopping && aborted(error))) run->error = error;
    detail::wake(run->waiter);
  }

  F factory_;
  std::shared_ptr<Run> run_;
};
template <class F>
Completes<F> completes(F factory) {
  return Completes<F>(std::move(factory));
}

}  // namespace branch

}  // namespace velkor::runtime
