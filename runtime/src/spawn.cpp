#include "runtime/spawn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/panic.h"

namespace velkor::runtime::detail {

struct JoinSignal {
  boost::asio::cancellation_signal signal;
};

void launch_task(std::shared_ptr<JoinCore> core, const boost::asio::any_io_executor& executor,
                 boost::asio::awaitable<void> body) {
  auto strand = boost::asio::make_strand(executor);
  core->strand = strand;
  core->signal = std::make_shared<JoinSignal>();
  auto slot = core->signal->signal.slot();
  // The completion is bound to the strand so that it, abort_task() and the task itself never run at
  // the same time: the cancellation signal must not be emitted while the task touches it.
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(
                            slot, boost::asio::bind_executor(strand, [core](std::exception_ptr error) {
                              {
                                std::lock_guard lock(core->mu);
                                core->finished = true;
                                core->error = std::move(error);
                              }
                              notify_all(core->mu, core->joiners);
                            })));
}

void abort_task(const std::shared_ptr<JoinCore>& core) {
  boost::asio::post(core->strand, [core] {
    {
      std::lock_guard lock(core->mu);
      if (core->finished || core->abort_requested) return;
      core->abort_requested = true;
    }
    // Emitted without the lock: the task may resume and finish inline, taking the lock itself.
    core->signal->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<void> wait_task(std::shared_ptr<JoinCore> core) {
  co_await park_until(core->mu, core->joiners, [&]() -> std::optional<bool> {
    if (core->finished) return true;
    return std::nullopt;
  });
}

void launch_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                     std::source_location where) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(body),
                        [where](std::exception_ptr error) {
                          if (error) panic(std::move(error), where);
                        });
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace velkor::runtime::detail
