/*
 * Races a single timer against the connection's cancellation, then looks once at what the event
 * handler has recorded and logs the TURN URLs that gave no relay candidate.
 */
#include "connection/turn_watchdog.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "runtime/select.h"
#include "server/connection/viewer_connection.h"

namespace velkor::server {

boost::asio::awaitable<void> watch_turn_relay(std::shared_ptr<ConnectionEventHandler> handler,
                                              std::shared_ptr<runtime::Clock> clock) {
  const auto deadline = clock->deadline_after(kTurnRelayDeadline);
  bool cancelled = false;
  runtime::Select select;
  select.on(runtime::branch::cancelled(handler->cancel()), [&] { cancelled = true; })
      .on(runtime::branch::deadline(*clock, deadline), [] {});
  co_await select.run();
  // `relay_seen` is read only after the wait, so a candidate found at any moment before the
  // deadline counts. A cancelled connection proves nothing about the server.
  if (cancelled || handler->relay_seen()) co_return;
  common::logger(kConnectionLogTarget)
      ->error(
          "TURN relay unavailable: no relay candidate from [{}] — the TURN server did not answer over UDP "
          "(firewall/ISP path?); this session can only connect via direct or STUN-derived paths",
          fmt::join(handler->turn_urls(), ", "));
}

}  // namespace velkor::server
