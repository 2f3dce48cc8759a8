/*
 * Keeps a peer connection's state in memory and lets a test steer and inspect it. An operation
 * first passes through note(), which writes the journal and looks up a scripted failure; a failed
 * one therefore shows in the journal but leaves the stored descriptions and tracks as they were. A
 * successful add_track pairs a track that keeps its samples with a sender that reports the
 * requested payload type, so a test can follow media from negotiation to the write. Failures have
 * to be scripted before the call they should hit, and the reading methods return copies taken
 * under the lock.
 */
#pragma once
// Doubles of the WebRTC stack's peer connection, local track and RTP sender for the
// connection tests: each records what it was asked, in order, and answers as the test scripts it.
// Thread-safe: the connection's tasks call them from the runtime's threads while the test reads.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "server/webrtc/webrtc.h"
#include "support/fake_data_channel.h"

namespace velkor::server::fake_webrtc {

class FakeRtpSender final : public webrtc::RtpSender {
 public:
  // Takes codecs or an error; whichever it is, every send_codecs call answers with it.
  explicit FakeRtpSender(std::expected<std::vector<webrtc::NegotiatedCodec>, ConnectionError> codecs)
      : codecs_(std::move(codecs)) {}
  // A sender that negotiated one codec with `payload_type`.
  static std::shared_ptr<FakeRtpSender> negotiated(std::uint8_t payload_type) {
    // Only the payload type is set; the codec's other fields keep their defaults.
    webrtc::NegotiatedCodec codec;
    codec.payload_type = payload_type;
    return std::make_shared<FakeRtpSender>(std::vector<webrtc::NegotiatedCodec>{codec});
  }

  boost::asio::awaitable<std::expected<std::vector<webrtc::NegotiatedCodec>, ConnectionError>> send_codecs()
      override {
    co_return codecs_;
  }

 private:
  std::expected<std::vector<webrtc::NegotiatedCodec>, ConnectionError> codecs_;
};

// One write with the ssrc and payload type the caller passed, for comparison with what add_track
// handed out.
struct WrittenSample {
  webrtc::MediaSample sample;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

class FakeLocalTrack final : public webrtc::LocalTrack {
 public:
  std::expected<void, ConnectionError> write_sample(const webrtc::MediaSample& sample, std::uint32_t ssrc,
                                                    std::uint8_t payload_type) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a test can count the attempts that failed too.
    written_.push_back({sample, ssrc, payload_type});
    if (write_error_) return connection_failure(*write_error_);
    return {};
  }
  // Completes at once with nothing, so a reader never gets a batch from this track.
  boost::asio::awaitable<std::optional<webrtc::RtcpBatch>> read_rtcp() override { co_return std::nullopt; }

  // Every later write fails with `text` (and is still recorded).
  void fail_writes(std::string text) {
    std::lock_guard lock(mu_);
    // Stays set for the life of the track; a later call only replaces the text.
    write_error_ = std::move(text);
  }
  std::vector<WrittenSample> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Cheaper than written() for polling, as no samples are copied.
  std::size_t written_count() const {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<WrittenSample> written_;
  std::optional<std::string> write_error_;
};

using channel_test::FakeDataChannel;

// A peer connection that applies descriptions as it is told. Its journal lists the calls in order:
// "set_remote <type>", "create_answer", "set_local <type>", "add_ice <candidate>", "close",
// "create_data_channel <label>".
class FakePeerConnection final : public webrtc::PeerConnection {
 public:
  // The SDP of every answer it creates.
  std::string answer_sdp = "v=0\r\n";

  // The named operation ("set_remote", "create_answer", "set_local", "add_ice", "close") fails with `text`.
  void fail(const std::string& operation, std::string text) {
    std::lock_guard lock(mu_);
    // Matched by the exact operation name, and a second call replaces the text. The entry is not
    // used up, so the operation fails each time from then on.
    failures_[operation] = std::move(text);
  }
  // close() never completes (until the awaiting coroutine is cancelled).
  void hang_close() {
    std::lock_guard lock(mu_);
    // Read when close() is called, so it must be set before that and does not hold up a close
    // already past the check.
    hang_close_ = true;
  }
  // A set local description is not reported back.
  void forget_local_description() {
    std::lock_guard lock(mu_);
    // set_local_description still succeeds and is journaled; local_description() goes on answering
    // what was stored before, or nothing.
    forget_local_ = true;
  }

  std::vector<std::string> journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // Matches by prefix: "set_remote" counts every type and "set_remote offer" only offers, but
    // "add_track a" also counts a track named "ab".
    for (const auto& entry : journal_) n += std::string_view(entry).starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::shared_ptr<FakeDataChannel>> data_channels() const {
    std::lock_guard lock(mu_);
    return channels_;
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> set_remote_description(
      webrtc::SessionDescription description) override {
    // note() takes and releases the mutex itself, so it has to return before the lock below; the
    // mutex is not recursive. The type is read here, before the description is moved away.
    auto failed = note("set_remote", "set_remote " + type_name(description.type));
    if (!failed) {
      std::lock_guard lock(mu_);
      remote_ = std::move(description);
    }
    co_return result(failed);
  }
  boost::asio::awaitable<std::expected<webrtc::SessionDescription, ConnectionError>> create_answer()
      override {
    auto failed = note("create_answer", "create_answer");
    if (failed) co_return connection_failure(*failed);
    // Reads answer_sdp at the time of the call, so a change made between two calls shows in the
    // second answer.
    co_return answer_of(answer_sdp);
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> set_local_description(
      webrtc::SessionDescription description) override {
    auto failed = note("set_local", "set_local " + type_name(description.type));
    if (!failed) {
      std::lock_guard lock(mu_);
      if (!forget_local_) local_ = std::move(description);
    }
    co_return result(failed);
  }
  std::optional<webrtc::SessionDescription> local_description() override {
    std::lock_guard lock(mu_);
    return local_;
  }
  std::optional<webrtc::SessionDescription> remote_description() override {
    std::lock_guard lock(mu_);
    return remote_;
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> add_ice_candidate(
      webrtc::IceCandidateInit candidate) override {
    co_return result(note("add_ice", "add_ice " + candidate.candidate));
  }
  boost::asio::awaitable<std::expected<void, ConnectionError>> close() override {
    // Journaled before any hang, so a test can see that a close began even if it never completes.
    auto failed = note("close", "close");
    bool hang = false;
    {
      // The flag is copied out so that the lock is gone before the co_await. A mutex held across
      // the suspension would block every reader and might be unlocked on another thread.
      std::lock_guard lock(mu_);
      hang = hang_close_;
    }
    // The token is not cancelled by anything in this class, so the wait ends only with the
    // awaiting coroutine. A scripted failure of "close" is answered only after this point.
    if (hang) co_await never_.cancelled();
    co_return result(failed);
  }
  // Adds a track that has negotiated the codec's payload type; "add_track <track id>" can be failed.
  boost::asio::awaitable<std::expected<webrtc::AddedTrack, ConnectionError>> add_track(
      std::string track_id, std::string stream_id, webrtc::MediaKind, webrtc::CodecCapability codec,
      std::uint32_t ssrc) override {
    // The track id is part of the operation name, so one track can be made to fail while others
    // succeed. For id "cam", stream "s" and type "video/VP8" the journal reads "add_track cam s
    // video/VP8".
    const auto operation = "add_track " + track_id;
    auto failed = note(operation, operation + " " + stream_id + " " + codec.mime_type);
    if (failed) co_return connection_failure(*failed);
    auto added = added_track(codec.payload_type, ssrc);
    std::lock_guard lock(mu_);
    tracks_.push_back(added);
    co_return added;
  }
  // The copies still point to the same track doubles, so samples written after the call can be
  // read through them.
  std::vector<webrtc::AddedTrack> tracks() const {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<webrtc::DataChannel>, ConnectionError>>
  create_data_channel(std::string label, webrtc::DataChannelOptions) override {
    // The answer of note() is not used: creating a channel succeeds whatever was scripted.
    note("create_data_channel", "create_data_channel " + label);
    // Each channel gets the double's default id of 1, so tell channels apart by label or by order
    // of creation.
    auto channel = std::make_shared<FakeDataChannel>(label);
    std::lock_guard lock(mu_);
    channels_.push_back(channel);
    co_return channel;
  }

 private:
  static webrtc::AddedTrack added_track(std::uint8_t payload_type, std::uint32_t ssrc) {
    webrtc::AddedTrack added;
    added.track = std::make_shared<FakeLocalTrack>();
    // The sender reports the payload type that was asked for, as if the other side had accepted
    // the codec unchanged.
    added.sender = FakeRtpSender::negotiated(payload_type);
    added.ssrc = ssrc;
    return added;
  }
  static webrtc::SessionDescription answer_of(std::string sdp) {
    webrtc::SessionDescription answer;
    answer.type = webrtc::SdpType::Answer;
    answer.sdp = std::move(sdp);
    return answer;
  }
  static std::string type_name(webrtc::SdpType type) {
    static const std::map<webrtc::SdpType, std::string> names{{webrtc::SdpType::Offer, "offer"},
                                                              {webrtc::SdpType::Pranswer, "pranswer"},
                                                              {webrtc::SdpType::Answer, "answer"},
                                                              {webrtc::SdpType::Rollback, "rollback"},
                                                              {webrtc::SdpType::Unspecified, "Unspecified"}};
    // Throws std::out_of_range for a type not in the table, so a new SdpType needs an entry here.
    return names.at(type);
  }
  // Records the call; answers the scripted failure of the operation, if any.
  std::optional<std::string> note(const std::string& operation, std::string entry) {
    // The entry and the lookup share one lock, so the journal keeps the order in which calls were
    // judged. Callers must not already hold mu_.
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(entry));
    if (auto found = failures_.find(operation); found != failures_.end()) return found->second;
    return std::nullopt;
  }
  // Turns the answer of note() into the result of an operation that returns no value.
  static std::expected<void, ConnectionError> result(const std::optional<std::string>& failed) {
    if (failed) return connection_failure(*failed);
    return {};
  }

  // Guards the fields below that change after construction; mutable so that the const readers can
  // lock it.
  mutable std::mutex mu_;
  std::vector<std::string> journal_;
  std::map<std::string, std::string> failures_;
  bool hang_close_ = false;
  bool forget_local_ = false;
  std::optional<webrtc::SessionDescription> local_;
  std::optional<webrtc::SessionDescription> remote_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::vector<webrtc::AddedTrack> tracks_;
  // Awaited only by a hanging close().
  runtime::CancellationToken never_;
};

}  // namespace velkor::server::fake_webrtc
