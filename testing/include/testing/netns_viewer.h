#pragma once

// The test viewer (WebrtcViewer) in a network namespace of its own, so that what the host sends it
// can be shaped: a child process (velkor-netns-viewer) that unshares its namespace, joined to the
// test's by a veth pair (link_to_namespace_of), driven by JSON lines on its stdin and stdout. The
// viewer gathers only on its end of the pair, and its namespace has no other route, so all media
// crosses the link. Needs the test's namespace and its privileges (testing/netns/in-netns.sh). Every
// call waits at most kNetnsViewerDeadline and blocks the calling thread (never call it on a runtime
// worker).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/netns.h"
#include "testing/scratch_dir.h"
#include "testing/webrtc_viewer.h"

namespace velkor::testing {

inline constexpr std::chrono::milliseconds kNetnsViewerDeadline{30'000};

struct NetnsViewerStatus {
  std::size_t decoded_video_frames = 0;
  std::optional<std::pair<int, int>> video_size;
  std::string ice_connection_state;
  ViewerRtpStats rtp;
};

class NetnsViewer {
 public:
  // Starts the viewer on link number `link` (link_to_namespace_of); `options.local_addresses` is
  // replaced by the viewer's end of the link. Fails with the reason and the viewer's log.
  static std::expected<std::unique_ptr<NetnsViewer>, std::string> start(int link,
                                                                        WebrtcViewerOptions options);

  NetnsViewer(const NetnsViewer&) = delete;
  NetnsViewer& operator=(const NetnsViewer&) = delete;
  // Closes stdin (the viewer ends its pipeline and exits), then stops the child by its pid; the
  // namespace and the link go with it.
  ~NetnsViewer();

  const NamespaceLink& link() const { return link_; }

  std::expected<std::string, std::string> offer();
  std::expected<void, std::string> accept_answer(const std::string& sdp);
  std::expected<void, std::string> add_remote_candidate(std::uint32_t mline, const std::string& candidate);
  // The local candidates gathered since the last call.
  std::expected<std::vector<ViewerCandidate>, std::string> take_local_candidates();
  std::expected<NetnsViewerStatus, std::string> status();

  // What the viewer wrote to stderr.
  std::string log() const;

 private:
  NetnsViewer(pid_t pid, int to_child, int from_child, ScratchDir dir)
      : pid_(pid), to_child_(to_child), from_child_(from_child), dir_(std::move(dir)) {}
  // Sends one request and waits for its reply line; an error reply comes back as its text.
  std::expected<nlohmann::json, std::string> request(const nlohmann::json& op);
  // The next line of the viewer's stdout, waiting up to the deadline.
  std::expected<std::string, std::string> read_line();

  pid_t pid_;
  int to_child_;
  int from_child_;
  ScratchDir dir_;
  NamespaceLink link_;
  std::string pending_;
};

}  // namespace velkor::testing
