#pragma once

// Headless Chromium as a WebRTC viewer for the connection tests: `node testing/chromium/viewer.mjs`
// as a child process, driven by JSON lines on its stdin and stdout. The page offers to receive video
// and audio, opens the data channels it is asked to, and reports local candidates, decoded video
// frames, the host's data-channel messages (size and SHA-256) and the connection state. Signaling is
// the test's: it relays the offer, the answer and the candidates. Every call waits at most its
// deadline; calls block the calling thread (never call them on a runtime worker).

#include <sys/types.h>

#include <atomic>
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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/scratch_dir.h"

namespace velkor::testing {

// Long enough for a loaded machine; waits that end in time cost nothing extra.
inline constexpr std::chrono::milliseconds kChromiumDeadline{30'000};

struct ChromiumDescription {
  std::string json;  // RTCSessionDescription JSON, as the page's toJSON() gave it
  std::string sdp;
};

struct ChromiumCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

// A data-channel message as the page received it.
struct ChromiumMessage {
  std::string label;
  bool text = false;
  std::size_t size = 0;    // bytes (UTF-8 bytes for text)
  std::size_t length = 0;  // characters for text, bytes otherwise
  std::string sha256;      // lower-case hex of the bytes
};

// The latest statistics of the inbound video.
struct ChromiumVideo {
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_received = 0;  // assembled from the packets, before the decoder
  int width = 0;
  int height = 0;
  std::string codec;    // "video/H264", "video/VP9", ...
  double stats_ms = 0;  // when the statistics were taken (the page's clock, ms)
};

// The decoded video frames the page took, when its offer asked it to read their latency stamps.
struct ChromiumFrames {
  std::uint64_t frames = 0;
  std::optional<std::int64_t> first_unix_ms;  // wall-clock time the first came
  // Per frame whose latency stamp was read: its age (ms) when the frame came, in order.
  std::vector<double> stamp_ages_ms;
  std::uint64_t unreadable = 0;  // frames without a readable stamp
};

class ChromiumViewer {
 public:
  // Starts node and Chromium and waits for the page; fails with the reason and the viewer's log.
  static std::expected<std::unique_ptr<ChromiumViewer>, std::string> start();

  ChromiumViewer(const ChromiumViewer&) = delete;
  ChromiumViewer& operator=(const ChromiumViewer&) = delete;
  // Closes stdin (the viewer closes the browser and exits), then stops the child by its pid.
  ~ChromiumViewer();

  // The recvonly offer with the viewer's own data channels `channels`, set as the local description.
  // With `read_stamps`, the page takes every decoded video frame and reads its latency stamp.
  std::expected<ChromiumDescription, std::string> offer(const std::vector<std::string>& channels = {},
                                                        bool read_stamps = false);
  std::expected<void, std::string> set_answer(const std::string& sdp);
  std::expected<void, std::string> add_candidate(const ChromiumCandidate& candidate);
  // The next local candidate not yet taken; nothing once gathering has ended and all were taken, or
  // when `deadline` passes first.
  std::optional<ChromiumCandidate> next_candidate(std::chrono::milliseconds deadline = kChromiumDeadline);
  // The local candidates gathered and not yet taken, without waiting.
  std::vector<ChromiumCandidate> take_candidates();

  // Sends on an open data channel (either side's), as binary or as text.
  std::expected<void, std::string> send(const std::string& label, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> send_text(const std::string& label, std::string_view text);

  // True once `count` video frames were decoded, false when `deadline` passed first.
  bool wait_decoded_frames(std::uint64_t count, std::chrono::milliseconds deadline = kChromiumDeadline);
  ChromiumVideo video() const;
  ChromiumFrames frames_read() const;
  // The first message on `label` not yet taken, waiting up to `deadline`.
  std::optional<ChromiumMessage> next_message(const std::string& label,
                                              std::chrono::milliseconds deadline = kChromiumDeadline);
  // True once the channel `label` (either side's) is open.
  bool wait_channel_open(const std::string& label, std::chrono::milliseconds deadline = kChromiumDeadline);
  // The peer connection's state ("new", "connecting", "connected", ...).
  std::string connection_state() const;

  // What the viewer wrote to stderr, and its fatal error if it had one.
  std::string log() const;

 private:
  ChromiumViewer(pid_t pid, int to_child, int from_child, ScratchDir dir);
  struct Reply {
    bool ok = false;
    std::string error;
    std::string body;  // the reply's JSON
  };
  // Sends one request and waits for its reply; an error reply comes back as the viewer's text.
  std::expected<Reply, std::string> request(nlohmann::ordered_json op);
  void read_lines();
  void take_line(const std::string& line);
  // Waits on the state until `done` holds, the viewer ended or `deadline` passed.
  template <class Done>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline, Done done);

  pid_t pid_;
  int to_child_;
  int from_child_;
  ScratchDir dir_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;  // stdout closed
  bool ready_ = false;
  std::string fatal_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
  std::deque<ChromiumCandidate> candidates_;
  bool candidates_done_ = false;
  std::map<std::string, std::deque<ChromiumMessage>> messages_;
  std::map<std::string, std::string> channel_states_;
  ChromiumVideo video_;
  ChromiumFrames frames_read_;
  std::string connection_state_ = "new";
};

}  // namespace velkor::testing
