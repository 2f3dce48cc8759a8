/*
 * Runs a WebRTC viewer as a child process in its own network namespace and controls it with JSON
 * lines. start() waits for the child's first line, links the two namespaces and then tells the
 * viewer which address to use. Later methods send one op and take the next line as its answer;
 * with no ids and no locking here, calls on one viewer must not overlap. Bytes read beyond a line
 * stay in pending_ for the next one.
 */
#include "testing/netns_viewer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/process.h"

namespace velkor::testing {
namespace {

using ViewerJson = nlohmann::json;

// After stdin closes the viewer takes its pipeline down and exits; past this it is stopped by pid.
constexpr std::chrono::milliseconds kNetnsViewerExitGrace{10'000};

std::string viewer_system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::expected<std::unique_ptr<NetnsViewer>, std::string> NetnsViewer::start(int link,
                                                                            WebrtcViewerOptions options) {
  auto dir = ScratchDir::create("netns-viewer");
  if (!dir) return std::unexpected(dir.error());
  auto child = spawn_piped({VELKOR_NETNS_VIEWER_PATH}, dir->path() / "viewer.log");
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid;
  // Once the object exists, each early return below also shuts the child down through the
  // destructor.
  std::unique_ptr<NetnsViewer> viewer(
      new NetnsViewer(pid, child->to_child, child->from_child, std::move(*dir)));

  // The first line comes once the viewer is in its own namespace; only then can the link reach it.
  auto ready = viewer->read_line();
  if (!ready) return std::unexpected("the viewer did not start: " + ready.error() + "\n" + viewer->log());
  auto linked = link_to_namespace_of(pid, link);
  if (!linked) return std::unexpected(linked.error());
  viewer->link_ = *linked;
  // Sent after the link is up, because the peer address it names does not exist in the viewer's
  // namespace before that.
  auto started = viewer->request(ViewerJson{{"op", "start"},
                                            {"address", viewer->link_.peer_address},
                                            {"video_codec", options.video_codec},
                                            {"input_label", options.input_label},
                                            {"latency_ms", options.latency_ms}});
  if (!started) return std::unexpected("the viewer did not start its peer: " + started.error());
  return viewer;
}

// Closing the child's stdin asks it to end. Its remaining output is read and thrown away
// meanwhile, so it cannot block on a full channel while shutting down. The short poll keeps the
// deadline checked even when the child is silent.
NetnsViewer::~NetnsViewer() {
  ::close(to_child_);
  pollfd closed{.fd = from_child_, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + kNetnsViewerExitGrace;
  // Waits for the viewer's stdout to close, its sign of having ended, before stopping it by pid.
  for (char sink[4096]; std::chrono::steady_clock::now() < deadline;) {
    if (::poll(&closed, 1, 100) <= 0) continue;
    const ssize_t n = ::read(from_child_, sink, sizeof sink);
    // Zero means the output has closed; an interrupted read is tried again.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  stop_pid(pid_);
  ::close(from_child_);
}

std::string NetnsViewer::log() const {
  std::ifstream in(dir_ / "viewer.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns one line without its newline. The deadline covers the whole line, not each read, so a
// viewer that trickles out bytes cannot extend it. A line already complete in pending_ is returned
// without touching the descriptor.
std::expected<std::string, std::string> NetnsViewer::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + kNetnsViewerDeadline;
  char chunk[65536];
  for (std::size_t end; (end = pending_.find('\n')) == std::string::npos;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than a millisecond left counts as expired; this also
    // keeps a negative timeout, which means forever, away from poll.
    if (left.count() <= 0) return std::unexpected(std::string("no answer from the viewer in time"));
    pollfd readable{.fd = from_child_, .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the viewer ended"));
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  // Removes the newline too, leaving the start of the next line if some of it has arrived.
  pending_.erase(0, end + 1);
  return line;
}

// Writes the op in full, then blocks for its answer. Transport errors come back with the log
// attached, while a refusal by the viewer comes back as the viewer's own error text.
std::expected<ViewerJson, std::string> NetnsViewer::request(const ViewerJson& op) {
  const std::string line = op.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // May accept part of the line, hence the loop; MSG_NOSIGNAL makes a dead viewer an error here
    // rather than a SIGPIPE.
    const ssize_t n = ::send(to_child_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(viewer_system_error("cannot write to the viewer", errno));
    sent += static_cast<std::size_t>(n);
  }
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error() + "\n" + log());
  ViewerJson reply = ViewerJson::parse(*answer, nullptr, false);
  // Unparsable text gives a discarded value, which is not an object either, so one test covers
  // both.
  if (!reply.is_object()) return std::unexpected("the viewer wrote " + *answer);
  // A reply without "ok" counts as a failure.
  if (!reply.value("ok", false)) return std::unexpected(reply.value("error", std::string("failed")));
  return reply;
}

std::expected<std::string, std::string> NetnsViewer::offer() {
  auto reply = request(ViewerJson{{"op", "offer"}});
  if (!reply) return std::unexpected(reply.error());
  return reply->value("sdp", std::string());
}

std::expected<void, std::string> NetnsViewer::accept_answer(const std::string& sdp) {
  auto reply = request(ViewerJson{{"op", "answer"}, {"sdp", sdp}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> NetnsViewer::add_remote_candidate(std::uint32_t mline,
                                                                   const std::string& candidate) {
  auto reply = request(ViewerJson{{"op", "candidate"}, {"mline", mline}, {"candidate", candidate}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// If the reply has no candidates key, indexing yields a null that iterates as empty, so the result
// is an empty list and not an error.
std::expected<std::vector<ViewerCandidate>, std::string> NetnsViewer::take_local_candidates() {
  auto reply = request(ViewerJson{{"op", "candidates"}});
  if (!reply) return std::unexpected(reply.error());
  std::vector<ViewerCandidate> candidates;
  for (const auto& c : (*reply)["candidates"]) {
    candidates.push_back(
        ViewerCandidate{.mline = c.value("mline", 0U), .candidate = c.value("candidate", "")});
  }
  return candidates;
}

std::expected<NetnsViewerStatus, std::string> NetnsViewer::status() {
  auto reply = request(ViewerJson{{"op", "status"}});
  if (!reply) return std::unexpected(reply.error());
  NetnsViewerStatus status{.decoded_video_frames = reply->value("frames", std::size_t{0}),
                           .ice_connection_state = reply->value("ice", std::string())};
  // Without a width in the reply video_size is not assigned, which keeps "no size yet" apart from
  // a size of 0 by 0.
  if (reply->contains("width"))
    status.video_size = std::pair{reply->value("width", 0), reply->value("height", 0)};
  const ViewerJson& rtp = (*reply)["rtp"];
  status.rtp = ViewerRtpStats{.pushed = rtp.value("pushed", std::uint64_t{0}),
                              .lost = rtp.value("lost", std::uint64_t{0}),
                              .rtx_requests = rtp.value("rtx_requests", std::uint64_t{0}),
                              .rtx_repaired = rtp.value("rtx_repaired", std::uint64_t{0})};
  return status;
}

}  // namespace velkor::testing
