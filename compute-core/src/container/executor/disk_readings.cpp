// The disk guard's readings of the engine's storage: every 30 s while the guard is in force, and at
// once when a start asks for one; and a start's admission by the guard.
#include "container/disk_readings.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "compute_core/container/container_executor.h"
#include "container/start_steps.h"
#include "executor_ops.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace velkor::compute_core::container {
namespace {

boost::asio::awaitable<void> measure_engine_storage(ContainerExecutor& executor, DiskGuard& guard,
                                                    runtime::Clock& clock) {
  auto info = co_await executor.docker().send(info_request());
  if (!info) {
    guard.record_measurement_failure(fmt::format("cannot read Docker information: {}", info.error().text()));
    co_return;
  }
  auto places = engine_storage_places(info->body);
  if (!places) {
    guard.record_measurement_failure(fmt::format("cannot read Docker information: {}", places.error()));
    co_return;
  }
  auto* blocking = executor.state().blocking;
  if (blocking == nullptr) {
    guard.record_measurement_failure("cannot measure the engine's storage: no blocking pool");
    co_return;
  }
  const auto taken_at = clock.now();
  try {
    // Named first: g++ 12 mishandles a lambda temporary passed straight into an awaited call.
    auto measure = [places = std::move(*places), taken_at] {
      return measure_storage_places(places, probe_filesystem, taken_at);
    };
    guard.record_measurement(co_await blocking->run(std::move(measure)));
  } catch (const std::exception& error) {
    guard.record_measurement_failure(fmt::format("cannot measure the engine's storage: {}", error.what()));
  }
}

// Until the executor goes: a reading now and every period after while the guard is in force, and
// one whenever a start asks.
boost::asio::awaitable<void> watch_engine_storage(std::weak_ptr<ContainerExecutor> owner,
                                                  std::shared_ptr<DiskGuard> guard, runtime::Clock& clock,
                                                  runtime::CancellationToken stop) {
  auto requests = guard->measurement_requests();
  while (!stop.is_cancelled()) {
    if (disk_guard_state(*guard, clock.now())) {
      auto executor = owner.lock();
      if (!executor) co_return;
      co_await measure_engine_storage(*executor, *guard, clock);
    }
    bool stopped = false;
    auto on_stop = [&stopped] { stopped = true; };
    auto on_due = [] {};
    auto on_request = [](bool) {};
    runtime::Select select;
    select.on(runtime::branch::cancelled(stop), on_stop)
        .on(runtime::branch::changed(requests), on_request)
        .on(runtime::branch::deadline(clock, clock.deadline_after(kDiskReadingPeriod)), on_due);
    co_await select.run();
    if (stopped) co_return;
  }
}

// Until the guard records a reading, or `until`; the time-out is no failure.
boost::asio::awaitable<void> await_reading(runtime::WatchReceiver<std::uint64_t> readings,
                                           runtime::Clock& clock, runtime::Clock::time_point until) {
  auto on_reading = [](bool) {};
  auto on_due = [] {};
  runtime::Select select;
  select.on(runtime::branch::changed(readings), on_reading)
      .on(runtime::branch::deadline(clock, until), on_due);
  co_await select.run();
}

}  // namespace

Step<void> admit_by_disk(ContainerExecutor& executor, std::shared_ptr<DiskGuard> guard) {
  runtime::Clock& clock = *executor.state().clock;
  if (!disk_guard_state(*guard, clock.now())) co_return std::expected<void, InstanceError>{};
  DiskAdmission admission = disk_admission(guard->view(), clock.now());
  if (admission.kind == DiskAdmission::Kind::kUnmeasured) {
    // Subscribed before asking, so a reading that lands meanwhile still ends the wait.
    auto readings = guard->readings();
    if (guard->request_measurement()) {
      const auto until = clock.deadline_after(kDiskAdmissionWait);
      auto waiting = runtime::spawn(co_await boost::asio::this_coro::executor,
                                    await_reading(std::move(readings), clock, until));
      co_await waiting.join();
    }
    admission = disk_admission(guard->view(), clock.now());
  }
  switch (admission.kind) {
    case DiskAdmission::Kind::kRoom:
      break;
    case DiskAdmission::Kind::kLow:
      co_return fail("The machine this Instance runs on is low on disk space; it starts once space is freed",
                     RuntimeErrorReason::kDiskLow);
    case DiskAdmission::Kind::kUnmeasured:
      co_return fail(
          fmt::format("The disk space of the machine this Instance runs on is not measured ({}); it "
                      "starts once it is",
                      admission.why),
          RuntimeErrorReason::kDiskLow);
  }
  co_return std::expected<void, InstanceError>{};
}

void ContainerExecutor::run_background(boost::asio::any_io_executor io) {
  {
    std::lock_guard lock(background_mutex_);
    if (io_) return;
    io_ = io;
  }
  if (state_->clock != nullptr) {
    runtime::spawn_detached(io, watch_engine_storage(weak_from_this(), disk_guard_, *state_->clock, stop_));
  }
}

}  // namespace velkor::compute_core::container
