// What the benches on a private X server share: the server with the tests' two monitors, and the
// input thread "velkor-input" on the real injector, run as host access runs it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/capture_geometry.h"
#include "platform/input_injector.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "server/clipboard_command.h"
#include "server/input_capture/injection_action.h"
#include "server/input_capture/input_injection.h"
#include "testing/xvfb_server.h"

namespace velkor::bench {

// Xvfb at 3840x1080 split into LEFT (primary) and RIGHT, 1920x1080 each; nothing (and a message on
// stderr) when it cannot start.
inline std::unique_ptr<testing::XvfbServer> start_two_monitor_xvfb() {
  auto server = testing::XvfbServer::start_left_right();
  if (!server) {
    std::fprintf(stderr, "Xvfb: %s\n", server.error().c_str());
    return nullptr;
  }
  return std::move(*server);
}

// The thread with its queue; stopped and joined when the object goes.
class InputThread {
 public:
  InputThread(const std::string& display, const desktop::CaptureGeometry& geometry)
      : channel_(runtime::make_channel<server::InputCommand>(server::kInputQueueCapacity)),
        geometry_(runtime::make_watch(geometry)) {
    auto make_injector =
        [display]() -> std::expected<std::unique_ptr<platform::InputInjector>, server::InputError> {
      auto made = platform::InputInjector::create(display);
      if (!made) return common::fail(server::InputErrorKind::kInjectorFailed, made.error().text());
      return std::move(*made);
    };
    server::InputInjectionOptions options{make_injector, std::make_shared<runtime::SystemClock>()};
    thread_ = std::thread([rx = std::move(channel_.second), g = geometry_.second, token = token_,
                           options = std::move(options)]() mutable {
      server::run_input_injection(std::move(rx), std::move(g), std::move(token), std::move(options));
    });
  }
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;
  ~InputThread() {
    token_.cancel();
    remote_desktop::v1::InputEvent release;
    release.set_release_all(true);
    (void)channel_.first.try_send(server::InputCommand{server::InputCommand::Viewer{std::move(release)}});
    thread_.join();
  }

  const runtime::Sender<server::InputCommand>& sender() const { return channel_.first; }
  bool send(server::InputCommand command) { return channel_.first.try_send(std::move(command)).has_value(); }
  bool send_viewer(remote_desktop::v1::InputEvent event) {
    return send(server::InputCommand{server::InputCommand::Viewer{std::move(event)}});
  }
  // Queues a batch; its answer is not waited for (the window's events are what is timed).
  bool send_batch(std::vector<server::InjectionAction> actions) {
    auto [reply, answer] = runtime::make_oneshot<std::vector<server::ActionOutcome>>();
    answers_.push_back(std::move(answer));
    return send(server::InputCommand{server::InputCommand::Batch{
        std::move(actions), runtime::make_channel<server::ClipboardCommand>(1).first, std::move(reply)}});
  }

 private:
  std::pair<runtime::Sender<server::InputCommand>, runtime::Receiver<server::InputCommand>> channel_;
  std::pair<runtime::WatchSender<desktop::CaptureGeometry>, runtime::WatchReceiver<desktop::CaptureGeometry>>
      geometry_;
  runtime::CancellationToken token_;
  std::vector<runtime::OneshotReceiver<std::vector<server::ActionOutcome>>> answers_;
  std::thread thread_;
};

}  // namespace velkor::bench
