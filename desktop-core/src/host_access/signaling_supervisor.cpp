// The signaling connection supervisor: renews the SIGNALING credentials and connection shortly before
// the credentials expire, and at once when the connection ends, and points every served Instance's
// handlers at the new connection.

#include <chrono>
#include <string>
#include <utility>

#include "common/log.h"
#include "host_access/host_access.h"
#include "runtime/select.h"

namespace velkor::desktop_core {

namespace {

inline constexpr int kSignalingRefreshAttempts = 3;
inline constexpr std::chrono::seconds kSignalingAttemptPauseStep{2};
inline constexpr std::chrono::seconds kSignalingRoundPause{30};

void log_signaling_refresh_failed(const std::string& error, int attempt) {
  common::logger(kHostAccessLogTarget)
      ->warn(common::log_fields("signaling credential refresh failed",
                                {{"error", error}, {"attempt", std::to_string(attempt)}}));
}

}  // namespace

boost::asio::awaitable<void> HostAccess::supervise_signaling() {
  runtime::Clock& clock = *services_.clock;
  for (;;) {
    std::int64_t expiry = 0;
    runtime::CancellationToken ended;
    {
      auto state = co_await state_.lock();
      if (!state->link) co_return;
      expiry = state->link->expires_at_unix_ms;
      ended = state->link->end_token;
    }

    const runtime::Clock::duration wait = signaling_refresh_wait(expiry, clock.unix_ms());
    if (!ended.is_cancelled()) {
      runtime::Select select;
      select.on(runtime::branch::cancelled(ended), [] {})
          .on(runtime::branch::deadline(clock, clock.deadline_after(wait)), [] {});
      co_await select.run();
    }
    if (ended.is_cancelled()) {
      common::logger(kHostAccessLogTarget)->warn("the signaling connection ended; reissuing credentials");
    }

    {
      auto state = co_await state_.lock();
      if (!state->link) co_return;
      // Another path adopted a newer link meanwhile: wait for that one's expiry instead.
      if (state->link->expires_at_unix_ms != expiry) continue;
    }

    bool refreshed = false;
    for (int attempt = 1; attempt <= kSignalingRefreshAttempts && !refreshed; ++attempt) {
      auto link = co_await connect_signaling_link();
      if (link) {
        auto state = co_await state_.lock();
        co_await adopt_signaling_link(std::move(*link), *state);
        common::logger(kHostAccessLogTarget)->info("signaling credentials refreshed; endpoints swapped");
        refreshed = true;
      } else {
        log_signaling_refresh_failed(link.error(), attempt);
        co_await clock.sleep_for(kSignalingAttemptPauseStep * attempt);
      }
    }
    if (!refreshed) co_await clock.sleep_for(kSignalingRoundPause);
  }
}

boost::asio::awaitable<void> run_signaling_supervisor(runtime::CancellationToken token,
                                                      std::shared_ptr<HostAccess> host) {
  runtime::Select select;
  select.on(runtime::branch::cancelled(token), [] {})
      .on(runtime::branch::completes([&host] { return host->supervise_signaling(); }), [] {});
  co_await select.run();
}

}  // namespace velkor::desktop_core
