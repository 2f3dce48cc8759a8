// Follows the frame size the capture source negotiates and brings the capture geometry and the
// display state in line with it.

#include <utility>

#include "common/log.h"
#include "runtime/select.h"
#include "server/display_state/display_state_shared.h"

namespace velkor::server {

boost::asio::awaitable<void> watch_display_state(std::shared_ptr<DisplayStateShared> shared,
                                                 runtime::CancellationToken token) {
  if (!shared->negotiated_size) co_return;
  runtime::WatchReceiver<CaptureSize> sizes = *shared->negotiated_size;
  while (true) {
    const CaptureSize size = sizes.borrow_and_update();
    if (size) {
      common::logger(kDisplayStateTarget)
          ->info("display: capture negotiated {}x{}, reporting it", size->first, size->second);
      shared->geometry->follow_source_size(size->first, size->second);
      co_await current_display_state(*shared);
    }
    bool stop = false;
    runtime::Select select;
    select.on(runtime::branch::cancelled(token), [&] { stop = true; });
    select.on(runtime::branch::changed(sizes), [&](bool changed) { stop = !changed; });
    co_await select.run();
    if (stop) co_return;
  }
}

}  // namespace velkor::server
