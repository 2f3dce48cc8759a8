/*
 * Keeps a history of what a peer connection reports, so a test can poll it while the stack runs.
 * The coroutine handlers append to vectors, and the plain query methods search or copy those
 * vectors from the test's side. One mutex guards both sides, and no handler awaits anything, so
 * the lock is never held across a suspension.
 */
#pragma once
// A peer connection's events recorded as a connection's handler would see them, for tests that drive
// the real stack.

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

class RecordedPeerEvents final : public PeerConnectionEvents {
 public:
  boost::asio::awaitable<void> on_ice_candidate(IceCandidateInit candidate) override {
    std::lock_guard lock(mu_);
    candidates_.push_back(std::move(candidate));
    // Copied from the stored element because the parameter was moved from on the line before.
    all_candidates_.push_back(candidates_.back());
    co_return;
  }
  boost::asio::awaitable<void> on_ice_connection_state_change(IceConnectionState state) override {
    std::lock_guard lock(mu_);
    ice_.push_back(state);
    co_return;
  }
  boost::asio::awaitable<void> on_ice_gathering_state_change(IceGatheringState state) override {
    std::lock_guard lock(mu_);
    gathering_.push_back(state);
    co_return;
  }
  boost::asio::awaitable<void> on_peer_connection_state_change(PeerConnectionState state) override {
    std::lock_guard lock(mu_);
    peer_.push_back(state);
    co_return;
  }
  boost::asio::awaitable<void> on_data_channel(std::shared_ptr<DataChannel> channel) override {
    std::lock_guard lock(mu_);
    channels_.push_back(std::move(channel));
    co_return;
  }

  // Drains the pending list but leaves the full history alone: after two candidates, a take and a
  // third candidate, the next take gives one while all_candidates() gives three.
  std::vector<IceCandidateInit> take_candidates() {
    std::lock_guard lock(mu_);
    return std::exchange(candidates_, {});
  }
  std::vector<IceCandidateInit> all_candidates() {
    std::lock_guard lock(mu_);
    return all_candidates_;
  }
  // Searches the history, so it stays true after a later disconnect or failure.
  bool ice_connected() {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(ice_, [](IceConnectionState s) {
      return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
    });
  }
  bool peer_reached(PeerConnectionState state) {
    std::lock_guard lock(mu_);
    return std::ranges::find(peer_, state) != peer_.end();
  }
  bool gathering_complete() {
    std::lock_guard lock(mu_);
    return std::ranges::find(gathering_, IceGatheringState::Complete) != gathering_.end();
  }
  // The copies share ownership, and the recorder's own references keep each channel object alive
  // as long as it exists.
  std::vector<std::shared_ptr<DataChannel>> channels() {
    std::lock_guard lock(mu_);
    return channels_;
  }

 private:
  std::mutex mu_;
  std::vector<IceCandidateInit> candidates_;
  std::vector<IceCandidateInit> all_candidates_;
  std::vector<IceConnectionState> ice_;
  std::vector<IceGatheringState> gathering_;
  std::vector<PeerConnectionState> peer_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
};

}  // namespace velkor::server::webrtc
