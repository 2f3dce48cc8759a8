#pragma once
// Doubles of the WebRTC stack's data channel and of the peer connection's channel creation, for the
// data-channel tasks: the test feeds a channel's events, scripts failures and waits for what was
// sent; the peer connection makes channels on demand, can hold a creation until released and can
// refuse one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server::channel_test {

// How long a test waits for something its task should do at once; only a hung task reaches it.
inline constexpr auto kFakeChannelDeadline = std::chrono::seconds(20);

struct SentMessage {
  enum class Way : std::uint8_t { kBinary, kText, kImmediate };
  Way way = Way::kBinary;
  std::vector<std::uint8_t> bytes;
  std::string text() const { return {bytes.begin(), bytes.end()}; }
};

class FakeDataChannel final : public webrtc::DataChannel {
 public:
  // A label that is an error stands for a channel whose label cannot be read.
  explicit FakeDataChannel(std::expected<std::string, ConnectionError> label,
                           std::optional<std::uint16_t> id = 1)
      : label_(std::move(label)), id_(id) {
    auto [tx, rx] = runtime::make_channel<webrtc::DataChannelEvent>(kEventRoom);
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  // ---- the test's side ----
  void push(webrtc::DataChannelEvent event) {
    if (events_tx_) (void)events_tx_->try_send(std::move(event));
  }
  void push(webrtc::DataChannelEvent::Kind kind) {
    webrtc::DataChannelEvent event;
    event.kind = kind;
    push(std::move(event));
  }
  void push_message(std::vector<std::uint8_t> bytes) {
    webrtc::DataChannelEvent event;
    event.kind = webrtc::DataChannelEvent::Kind::Message;
    event.data = std::move(bytes);
    push(std::move(event));
  }
  // No events after those already pushed.
  void end_events() { events_tx_.reset(); }

  // The next send (binary or text) or immediate send fails with `error`.
  void fail_next_send(std::string error) {
    std::lock_guard lock(mu_);
    send_failures_.push_back(std::move(error));
  }
  void fail_next_try_send(std::string error) {
    std::lock_guard lock(mu_);
    try_send_failures_.push_back(std::move(error));
  }

  // Waits until at least `count` messages were sent; what was sent by then, or nothing at the deadline.
  std::optional<std::vector<SentMessage>> wait_sent(std::size_t count) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kFakeChannelDeadline, [&] { return sent_.size() >= count; })) return std::nullopt;
    return sent_;
  }
  std::vector<SentMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until at least `count` sends were attempted, failed ones included.
  bool wait_attempts(std::size_t count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kFakeChannelDeadline, [&] { return attempts_ >= count; });
  }

  // ---- the stack's side ----
  boost::asio::awaitable<std::expected<std::string, ConnectionError>> label() override { co_return label_; }
  std::optional<std::uint16_t> id() const override { return id_; }
  boost::asio::awaitable<std::optional<webrtc::DataChannelEvent>> next_event() override {
    co_return co_await events_rx_->recv();
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) override {
    co_return record(SentMessage::Way::kBinary, bytes);
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> send_text(std::string_view text) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    co_return record(SentMessage::Way::kText, std::span<const std::uint8_t>(data, text.size()));
  }
  std::expected<void, ConnectionError> try_send(std::span<const std::uint8_t> bytes) override {
    return record(SentMessage::Way::kImmediate, bytes);
  }

 private:
  static constexpr std::size_t kEventRoom = 1024;

  std::expected<void, ConnectionError> record(SentMessage::Way way, std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      auto& failures = way == SentMessage::Way::kImmediate ? try_send_failures_ : send_failures_;
      if (!failures.empty()) {
        auto error = std::move(failures.front());
        failures.pop_front();
        cv_.notify_all();
        return connection_failure(std::move(error));
      }
      sent_.push_back(SentMessage{way, {bytes.begin(), bytes.end()}});
    }
    cv_.notify_all();
    return {};
  }

  const std::expected<std::string, ConnectionError> label_;
  const std::optional<std::uint16_t> id_;
  std::optional<runtime::Sender<webrtc::DataChannelEvent>> events_tx_;
  std::optional<runtime::Receiver<webrtc::DataChannelEvent>> events_rx_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> send_failures_;
  std::deque<std::string> try_send_failures_;
  std::vector<SentMessage> sent_;
  std::size_t attempts_ = 0;
};

// Only channel creation is served; everything else answers an error.
class FakeChannelPeer final : public webrtc::PeerConnection {
 public:
  FakeChannelPeer() {
    auto [tx, rx] = runtime::make_channel<std::monostate>(1);
    release_tx_.emplace(std::move(tx));
    release_rx_.emplace(std::move(rx));
  }

  // Creations wait until release() (each release lets one through).
  void hold_creations() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() { (void)release_tx_->try_send(std::monostate{}); }
  // The next creation fails with `error`.
  void fail_next_creation(std::string error) {
    std::lock_guard lock(mu_);
    creation_failure_ = std::move(error);
  }

  struct Creation {
    std::string label;
    webrtc::DataChannelOptions options;
  };
  // Waits until at least `count` creations were asked for (held ones included).
  std::optional<std::vector<Creation>> wait_creations(std::size_t count) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kFakeChannelDeadline, [&] { return creations_.size() >= count; }))
      return std::nullopt;
    return creations_;
  }
  std::size_t creation_count() const {
    std::lock_guard lock(mu_);
    return creations_.size();
  }
  // The channel made for `label`, once one was made.
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kFakeChannelDeadline, [&] { return channels_.contains(label); });
    const auto found = channels_.find(label);
    return found == channels_.end() ? nullptr : found->second;
  }

  boost::asio::awaitable<std::expected<std::shared_ptr<webrtc::DataChannel>, ConnectionError>>
  create_data_channel(std::string label, webrtc::DataChannelOptions options) override {
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      creations_.push_back(Creation{label, options});
      hold = holding_;
    }
    cv_.notify_all();
    if (hold) (void)co_await release_rx_->recv();
    std::lock_guard lock(mu_);
    if (creation_failure_) {
      std::expected<std::shared_ptr<webrtc::DataChannel>, ConnectionError> failed =
          connection_failure(*std::exchange(creation_failure_, std::nullopt));
      co_return failed;
    }
    auto made =
        std::make_shared<FakeDataChannel>(label, static_cast<std::uint16_t>(2 * channels_.size() + 1));
    channels_[label] = made;
    cv_.notify_all();
    co_return std::shared_ptr<webrtc::DataChannel>(made);
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> set_remote_description(
      webrtc::SessionDescription) override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<webrtc::SessionDescription, ConnectionError>> create_answer()
      override {
    co_return connection_failure(std::string(kUnused));
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> set_local_description(
      webrtc::SessionDescription) override {
    co_return unused();
  }
  std::optional<webrtc::SessionDescription> local_description() override { return std::nullopt; }
  std::optional<webrtc::SessionDescription> remote_description() override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, ConnectionError>> add_ice_candidate(
      webrtc::IceCandidateInit) override {
    co_return unused();
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> close() override { co_return unused(); }
  boost::asio::awaitable<std::expected<webrtc::AddedTrack, ConnectionError>> add_track(
      std::string, std::string, webrtc::MediaKind, webrtc::CodecCapability, std::uint32_t) override {
    co_return connection_failure(std::string(kUnused));
  }

 private:
  static constexpr std::string_view kUnused = "not offered by the channel double";
  static std::expected<void, ConnectionError> unused() { return connection_failure(std::string(kUnused)); }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool holding_ = false;
  std::optional<std::string> creation_failure_;
  std::vector<Creation> creations_;
  std::map<std::string, std::shared_ptr<FakeDataChannel>> channels_;
  std::optional<runtime::Sender<std::monostate>> release_tx_;
  std::optional<runtime::Receiver<std::monostate>> release_rx_;
};

}  // namespace velkor::server::channel_test
