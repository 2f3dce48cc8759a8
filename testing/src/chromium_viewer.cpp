/*
 * Drives a Chromium page through a Node child process, exchanging one JSON object per line over
 * the child's stdin and stdout. Caller threads write an op with a fresh id and sleep; a single
 * reader thread parses what comes back, stores it under mu_ and wakes the sleepers, which test
 * their own condition again. Replies are matched by id, while candidates, messages and states
 * arrive unasked and are kept until a caller wants them. start() hands out a viewer only after its
 * ready event, and a viewer that ends early releases its waiters through ended_.
 */
#include "testing/chromium_viewer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testing/process.h"

namespace velkor::testing {
namespace {

using PageJson = nlohmann::ordered_json;

// After stdin closes the viewer closes the browser itself; past this it is stopped by pid.
constexpr std::chrono::milliseconds kExitGrace{10'000};
// How often the reader looks up from a silent viewer to see whether it should stop.
constexpr int kReaderPollMs = 100;

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A missing key and a value of another type, such as a JSON null, both give nullopt, so a null
// sdpMid stays distinct from an empty one.
std::optional<std::string> optional_string(const PageJson& json, const char* key) {
  if (auto it = json.find(key); it != json.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<ChromiumViewer>, std::string> ChromiumViewer::start() {
  const std::filesystem::path viewer_dir = VELKOR_CHROMIUM_VIEWER_DIR;
  if (!std::filesystem::exists(viewer_dir / "node_modules" / "playwright-core")) {
    return std::unexpected("playwright-core is not installed in " + viewer_dir.string() +
                           ": run scripts/install-deps.sh");
  }
  auto dir = ScratchDir::create("chromium");
  if (!dir) return std::unexpected(dir.error());

  const std::string script = (viewer_dir / "viewer.mjs").string();
  auto child = spawn_piped({"node", script}, dir->path() / "viewer.log");
  if (!child) return std::unexpected(child.error());
  // From here on the unique_ptr owns the process and both descriptors, so a failed start below
  // still runs the destructor's full shutdown.
  std::unique_ptr<ChromiumViewer> viewer(
      new ChromiumViewer(child->pid, child->to_child, child->from_child, std::move(*dir)));
  std::unique_lock lock(viewer->mu_);
  // Also returns false as soon as the viewer's output closes, so a script that crashes at launch
  // is reported without sitting out the deadline.
  if (!viewer->wait_until(lock, kChromiumDeadline, [&] { return viewer->ready_; })) {
    // log() locks mu_ itself, and the mutex is not recursive: calling it with the lock still held
    // would deadlock.
    lock.unlock();
    return std::unexpected("Chromium viewer did not start: " + viewer->log());
  }
  return viewer;
}

ChromiumViewer::ChromiumViewer(pid_t pid, int to_child, int from_child, ScratchDir dir)
    : pid_(pid), to_child_(to_child), from_child_(from_child), dir_(std::move(dir)) {
  // Started in the body, after the initialization of all members, because the thread uses the
  // descriptors, the mutex and the state at once.
  reader_ = std::thread([this] { read_lines(); });
}

// The order matters. Closing stdin asks the viewer to finish, the wait gives it time, and stop_pid
// ends one that lingers. The reader is joined before from_child_ is closed, since it may still be
// polling that descriptor, whose number could otherwise be reused under it.
ChromiumViewer::~ChromiumViewer() {
  ::close(to_child_);
  {
    std::unique_lock lock(mu_);
    // The condition is never true, so this sleeps until the reader sets ended_ at the end of the
    // viewer's output, or until the grace runs out.
    wait_until(lock, kExitGrace, [] { return false; });
  }
  stop_pid(pid_);
  stopping_ = true;
  reader_.join();
  ::close(from_child_);
}

// Joins the child's log file with the last fatal event, if one came. It takes mu_, so callers must
// have released it.
std::string ChromiumViewer::log() const {
  std::ifstream in(dir_ / "viewer.log");
  std::ostringstream text;
  text << in.rdbuf();
  std::lock_guard lock(mu_);
  if (!fatal_.empty()) text << "\nviewer failed: " << fatal_;
  return text.str();
}

// Body of the reader thread. It runs until stopping_ is set or the output ends, then sets ended_
// so that no waiter sleeps on for events that can no longer come.
void ChromiumViewer::read_lines() {
  std::string pending;
  char chunk[65536];
  while (!stopping_) {
    pollfd readable{.fd = from_child_, .events = POLLIN, .revents = 0};
    // A timeout or an interrupted poll goes back to the loop condition, which is where stopping_
    // gets noticed.
    if (::poll(&readable, 1, kReaderPollMs) <= 0) continue;
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the viewer's side of the channel is closed. Other read errors end the
    // loop the same way.
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    // A read may bring several lines or part of one. With "a\nb" pending, "a" is handled and "b"
    // stays until a later read completes it.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      take_line(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

// Runs on the reader thread and turns one line into shared state. Parsing happens before mu_ is
// taken, so callers are not held up by a large line.
void ChromiumViewer::take_line(const std::string& line) {
  // With exceptions turned off a malformed line yields a discarded value, so stray output on
  // stdout is skipped instead of ending the reader thread.
  const PageJson message = PageJson::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const std::string event = message.value("event", "");
  std::lock_guard lock(mu_);
  if (event == "ready") {
    ready_ = true;
  } else if (event == "reply" && message["id"].is_number_unsigned()) {
    // The whole line is kept as the body, because fields such as an offer's description differ by
    // op; the caller that knows the op parses them.
    replies_[message["id"].get<std::uint64_t>()] =
        Reply{.ok = message.value("ok", false), .error = message.value("error", ""), .body = line};
  } else if (event == "candidate") {
    const PageJson& c = message["candidate"];
    ChromiumCandidate candidate{.candidate = c.value("candidate", ""),
                                .sdp_mid = optional_string(c, "sdpMid")};
    // The index stays unset unless the page gave an unsigned number, so an absent index is not
    // mistaken for index 0.
    if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number_unsigned()) {
      candidate.sdp_mline_index = c["sdpMLineIndex"].get<std::uint16_t>();
    }
    candidates_.push_back(std::move(candidate));
  } else if (event == "candidates-done") {
    candidates_done_ = true;
  } else if (event == "connection") {
    connection_state_ = message.value("state", "");
  } else if (event == "channel") {
    channel_states_[message.value("label", "")] = message.value("state", "");
  } else if (event == "message") {
    ChromiumMessage received{.label = message.value("label", ""),
                             .text = message.value("text", false),
                             .size = message.value("size", std::size_t{0}),
                             .length = message.value("length", std::size_t{0}),
                             .sha256 = message.value("sha256", "")};
    // The label picks the queue before push_back moves the message, since std::move by itself
    // moves nothing; the key is therefore still intact when it is read.
    messages_[received.label].push_back(std::move(received));
  } else if (event == "video") {
    // Each video event replaces the former snapshot as a whole, so a field missing from the new
    // event falls back to zero or empty.
    video_ = ChromiumVideo{.frames_decoded = message.value("framesDecoded", std::uint64_t{0}),
                           .frames_received = message.value("framesReceived", std::uint64_t{0}),
                           .width = message.value("width", 0),
                           .height = message.value("height", 0),
                           .codec = message.value("codec", ""),
                           .stats_ms = message.value("statsMs", 0.0)};
  } else if (event == "decoded") {
    // Decoded events carry increments, unlike video events: frames of 3 and then 5 leave a total
    // of 8. Stamp ages and unreadable counts accumulate likewise.
    frames_read_.frames += message.value("frames", std::uint64_t{0});
    if (message.contains("firstMs") && message["firstMs"].is_number()) {
      frames_read_.first_unix_ms = message["firstMs"].get<std::int64_t>();
    }
    if (message.contains("stamps") && message["stamps"].is_array()) {
      for (const auto& age : message["stamps"]) {
        if (age.is_number()) frames_read_.stamp_ages_ms.push_back(age.get<double>());
      }
    }
    frames_read_.unreadable += message.value("unread", std::uint64_t{0});
  } else if (event == "fatal") {
    fatal_ = message.value("message", "");
  }
  // Notifies all, not one: the waiters have different conditions, and a single wakeup could reach
  // a thread this event does not concern.
  changed_.notify_all();
}

// Needs mu_ held through lock; the wait releases it while sleeping. The condition is tested once
// more at the end, so data that arrived before the viewer ended still counts as success, while a
// timeout or an end without it gives false.
template <class Done>
bool ChromiumViewer::wait_until(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                                Done done) {
  changed_.wait_for(lock, deadline, [&] { return done() || ended_; });
  return done();
}

// Sends one op and blocks until the reply with its id arrives. Several threads may have requests
// under way, as each waits for its own id. It must be called without mu_, which it takes itself.
std::expected<ChromiumViewer::Reply, std::string> ChromiumViewer::request(PageJson op) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  op["id"] = id;
  const std::string line = op.dump() + "\n";
  {
    // Written outside mu_: the viewer may block on its stdout until the reader takes its lines.
    std::lock_guard writing(write_mu_);
    for (std::size_t sent = 0; sent < line.size();) {
      // MSG_NOSIGNAL turns a write to a viewer that is gone into an error return instead of a
      // SIGPIPE that would kill the test process. send() works on sockets only, so to_child_ has
      // to be one.
      const ssize_t n = ::send(to_child_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("cannot write to the viewer", errno));
      sent += static_cast<std::size_t>(n);
    }
  }
  std::unique_lock lock(mu_);
  if (!wait_until(lock, kChromiumDeadline, [&] { return replies_.contains(id); })) {
    lock.unlock();
    return std::unexpected("the viewer did not answer " + op.value("op", std::string()) + ": " + log());
  }
  Reply reply = std::move(replies_[id]);
  replies_.erase(id);
  if (!reply.ok) return std::unexpected(reply.error);
  return reply;
}

// Returns the description twice: as the page's complete JSON, with its key order kept by
// ordered_json, and as the bare SDP text.
std::expected<ChromiumDescription, std::string> ChromiumViewer::offer(
    const std::vector<std::string>& channels, bool read_stamps) {
  auto reply = request(PageJson{{"op", "offer"}, {"channels", channels}, {"stamps", read_stamps}});
  if (!reply) return std::unexpected(reply.error());
  const PageJson body = PageJson::parse(reply->body);
  const PageJson& description = body["description"];
  return ChromiumDescription{.json = description.dump(), .sdp = description.value("sdp", "")};
}

std::expected<void, std::string> ChromiumViewer::set_answer(const std::string& sdp) {
  auto reply =
      request(PageJson{{"op", "answer"}, {"description", PageJson{{"type", "answer"}, {"sdp", sdp}}}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> ChromiumViewer::add_candidate(const ChromiumCandidate& candidate) {
  PageJson init{{"candidate", candidate.candidate}};
  // Absent fields are left out of the object. The test is for presence, so an index of 0 is still
  // sent.
  if (candidate.sdp_mid) init["sdpMid"] = *candidate.sdp_mid;
  if (candidate.sdp_mline_index) init["sdpMLineIndex"] = *candidate.sdp_mline_index;
  auto reply = request(PageJson{{"op", "candidate"}, {"candidate", init}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Queued candidates are handed out before the end of gathering shows: with two queued and
// candidates_done_ set, two calls return them and a third gives nullopt at once. A nullopt can
// also mean a timeout or an ended viewer.
std::optional<ChromiumCandidate> ChromiumViewer::next_candidate(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  if (!wait_until(lock, deadline, [&] { return !candidates_.empty() || candidates_done_; }) ||
      candidates_.empty()) {
    return std::nullopt;
  }
  ChromiumCandidate candidate = std::move(candidates_.front());
  candidates_.pop_front();
  return candidate;
}

// Takes what has arrived so far without waiting; an empty result does not mean that gathering is
// over.
std::vector<ChromiumCandidate> ChromiumViewer::take_candidates() {
  std::lock_guard lock(mu_);
  std::vector<ChromiumCandidate> taken(std::make_move_iterator(candidates_.begin()),
                                       std::make_move_iterator(candidates_.end()));
  candidates_.clear();
  return taken;
}

// JSON strings cannot hold arbitrary bytes, hence the base64. The same op carries text under
// another key, which is how the two kinds differ.
std::expected<void, std::string> ChromiumViewer::send(const std::string& label,
                                                      std::span<const std::uint8_t> bytes) {
  auto reply = request(PageJson{{"op", "send"}, {"label", label}, {"base64", common::encode_base64(bytes)}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> ChromiumViewer::send_text(const std::string& label, std::string_view text) {
  auto reply = request(PageJson{{"op", "send"}, {"label", label}, {"text", text}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Counts by the latest video event, not by the total in frames_read_, so it can return no sooner
// than the page reports its statistics.
bool ChromiumViewer::wait_decoded_frames(std::uint64_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return wait_until(lock, deadline, [&] { return video_.frames_decoded >= count; });
}

ChromiumFrames ChromiumViewer::frames_read() const {
  std::lock_guard lock(mu_);
  return frames_read_;
}

ChromiumVideo ChromiumViewer::video() const {
  std::lock_guard lock(mu_);
  return video_;
}

std::optional<ChromiumMessage> ChromiumViewer::next_message(const std::string& label,
                                                            std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // Indexing creates an empty queue for a label not seen yet, so a caller may start waiting before
  // the first message. Other labels' messages stay in their own queues.
  if (!wait_until(lock, deadline, [&] { return !messages_[label].empty(); })) return std::nullopt;
  ChromiumMessage message = std::move(messages_[label].front());
  messages_[label].pop_front();
  return message;
}

bool ChromiumViewer::wait_channel_open(const std::string& label, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // Looks at the latest state only: a channel that opened and closed again before this check does
  // not count as open.
  return wait_until(lock, deadline, [&] { return channel_states_[label] == "open"; });
}

std::string ChromiumViewer::connection_state() const {
  std::lock_guard lock(mu_);
  return connection_state_;
}

}  // namespace velkor::testing
