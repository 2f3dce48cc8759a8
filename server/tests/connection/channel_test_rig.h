#pragma once
// What the data-channel task tests share: one connection's watches, token and capture handles
// around a double of the peer connection, tasks started on a test runtime, and waits on log lines.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "connection/connection_channels.h"
#include "runtime/runtime.h"
#include "support/capture_test_support.h"
#include "support/fake_data_channel.h"

namespace velkor::server::channel_test {

inline constexpr std::string_view kConnectionLog = "velkor_server::connection";

// The texts of the connection's log lines, in order.
inline std::vector<std::string> connection_lines(const common::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.target == kConnectionLog) texts.push_back(line.text);
  }
  return texts;
}

// Waits until the connection has logged `text`.
inline bool wait_for_line(const common::LogCapture& capture, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kFakeChannelDeadline;
  while (!capture.contains(text, kConnectionLog)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <class T>
T finished(std::future<T>& task) {
  if (task.wait_for(kFakeChannelDeadline) != std::future_status::ready) throw std::runtime_error("task hung");
  return task.get();
}

// One viewer connection as the channel tasks see it.
struct ChannelRig {
  ChannelRig() { common::logger(kConnectionLog)->set_level(spdlog::level::debug); }
  // Lets the tasks that are still running end.
  ~ChannelRig() { token.cancel(); }
  ChannelRig(const ChannelRig&) = delete;
  ChannelRig& operator=(const ChannelRig&) = delete;

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return capture_test::start_on_strand(rt.executor(), std::move(task));
  }
  void connect() { connected_tx->send(true); }
  // The channel `label` once the task has made it.
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const {
    auto made = peer->channel(label);
    if (!made) throw std::runtime_error("no channel " + label + " was made");
    return made;
  }
  // Connects ICE and holds the task in its channel creation (after it has subscribed to what it
  // forwards) until peer->release().
  void connect_and_hold_creation() {
    peer->hold_creations();
    connect();
    if (!peer->wait_creations(1)) throw std::runtime_error("no channel was asked for");
  }
  // Connects ICE; the channel `label` that the task then makes.
  std::shared_ptr<FakeDataChannel> connected_channel(const std::string& label) {
    connect();
    return channel(label);
  }

  std::future<std::expected<void, ConnectionError>> start_cursor() {
    return start(run_cursor_channel(connected_rx, peer, state_rx, token, cursor_tx, cursor_requests_tx));
  }
  std::future<std::expected<void, ConnectionError>> start_display() {
    return start(run_display_channel(connected_rx, peer, display_rx, token));
  }
  std::future<std::expected<void, ConnectionError>> start_clipboard(bool input_allowed = false) {
    return start(
        run_clipboard_sender(connected_rx, peer, state_rx, token, clipboard_tx, commands_tx, input_allowed));
  }

  // Answers the cursor task's next latest-cursor request with `latest`, on a thread of its own.
  std::jthread answer_latest_cursor(std::optional<CursorData> latest) {
    return std::jthread([this, latest = std::move(latest)]() mutable {
      auto request = cursor_requests_rx.recv_for(std::chrono::steady_clock::now() + kFakeChannelDeadline);
      if (request) (void)request->send(std::move(latest));
    });
  }

  runtime::Runtime rt{2, 1};
  std::shared_ptr<FakeChannelPeer> peer = std::make_shared<FakeChannelPeer>();
  runtime::CancellationToken token;

  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> connected = runtime::make_watch(false);
  std::optional<runtime::WatchSender<bool>> connected_tx{std::move(connected.first)};
  runtime::WatchReceiver<bool> connected_rx = connected.second;

  std::pair<runtime::WatchSender<webrtc::PeerConnectionState>,
            runtime::WatchReceiver<webrtc::PeerConnectionState>>
      state = runtime::make_watch(webrtc::PeerConnectionState::New);
  runtime::WatchReceiver<webrtc::PeerConnectionState> state_rx = state.second;

  std::pair<runtime::BroadcastSender<CursorData>, runtime::BroadcastReceiver<CursorData>> cursors =
      runtime::make_broadcast<CursorData>(kCursorBroadcastCapacity);
  runtime::BroadcastSender<CursorData>& cursor_tx = cursors.first;
  std::pair<runtime::Sender<CursorRequest>, runtime::Receiver<CursorRequest>> cursor_requests =
      runtime::make_channel<CursorRequest>(kCursorRequestCapacity);
  runtime::Sender<CursorRequest>& cursor_requests_tx = cursor_requests.first;
  runtime::Receiver<CursorRequest>& cursor_requests_rx = cursor_requests.second;

  std::pair<runtime::WatchSender<std::optional<DisplayState>>,
            runtime::WatchReceiver<std::optional<DisplayState>>>
      display = runtime::make_watch(std::optional<DisplayState>());
  std::optional<runtime::WatchSender<std::optional<DisplayState>>> display_tx{std::move(display.first)};
  runtime::WatchReceiver<std::optional<DisplayState>> display_rx = display.second;

  std::pair<runtime::BroadcastSender<remote_desktop::v1::ClipboardData>,
            runtime::BroadcastReceiver<remote_desktop::v1::ClipboardData>>
      clipboard = runtime::make_broadcast<remote_desktop::v1::ClipboardData>(kClipboardTestBroadcastCapacity);
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData>& clipboard_tx = clipboard.first;
  std::pair<runtime::Sender<ClipboardCommand>, runtime::Receiver<ClipboardCommand>> commands =
      runtime::make_channel<ClipboardCommand>(kClipboardTestCommandCapacity);
  runtime::Sender<ClipboardCommand>& commands_tx = commands.first;
  runtime::Receiver<ClipboardCommand>& commands_rx = commands.second;

 private:
  // As host access makes them.
  static constexpr std::size_t kClipboardTestBroadcastCapacity = 4;
  static constexpr std::size_t kClipboardTestCommandCapacity = 8;
};

}  // namespace velkor::server::channel_test
