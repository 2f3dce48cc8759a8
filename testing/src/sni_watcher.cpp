/*
 * Runs a helper process and talks to it over two pipes in lines of text, while iterating the
 * default GLib main context so that sources attached there are still served during a wait.
 * Commands go out through ask(), and line() collects the replies; layout() and ask_until() are
 * built on these two. Replies carry no request id, so each one must be consumed before the next
 * command or it will be taken for that command's answer.
 */
#include "testing/sni_watcher.h"

#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "testing/process.h"

namespace velkor::testing {

using namespace std::chrono_literals;

namespace {
// Entries a menu of the tests has at the most; more means the answer is not a layout.
constexpr std::size_t kMaxEntries = 32;
constexpr int kAskAttempts = 100;
}  // namespace

bool pump_main_context_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    // Sleeps only when nothing was dispatched, so a busy context is drained at full speed.
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(5ms);
  }
  // One last check, for a condition that came true during the final iteration or a limit of zero.
  return done();
}

MainContextOwner::MainContextOwner() : owned_(g_main_context_acquire(g_main_context_default()) != FALSE) {}

// Releases only what the constructor acquired; another thread may have owned the context.
MainContextOwner::~MainContextOwner() {
  if (owned_) g_main_context_release(g_main_context_default());
}

std::expected<std::unique_ptr<SniWatcher>, std::string> SniWatcher::start(
    const std::filesystem::path& stderr_log) {
  auto child = spawn_piped({VELKOR_SNI_WATCHER_PATH}, stderr_log);
  if (!child) return std::unexpected(child.error());
  // The object owns the child from here on, so a failed greeting below still closes the pipes and
  // stops the process.
  std::unique_ptr<SniWatcher> watcher(new SniWatcher(child->pid, child->to_child, child->from_child));
  auto first = watcher->line();
  if (first != "ready")
    return std::unexpected("the watcher stand-in did not start: " + first.value_or("no answer"));
  return watcher;
}

SniWatcher::~SniWatcher() {
  ::close(to_child_);
  ::close(from_child_);
  stop_pid(pid_);
}

std::optional<std::string> SniWatcher::line() {
  std::optional<std::string> got;
  bool ended = false;
  pump_main_context_until([&] {
    // Buffered text is served before the pipe is read, since one read can bring several lines:
    // "a\nb\n" gives "a" now and leaves "b\n" for the next call.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      got = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    pollfd fd{from_child_, POLLIN, 0};
    // The zero timeout keeps this from blocking the main context.
    if (::poll(&fd, 1, 0) == 1) {
      char chunk[512];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      // End of file or a read error ends the wait early; an unfinished last line is not returned.
      ended = n <= 0;
    }
    return ended;
  });
  return got;
}

std::optional<std::string> SniWatcher::ask(const std::string& command) {
  const std::string text = command + "\n";
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  return line();
}

std::vector<std::string> SniWatcher::layout() {
  std::vector<std::string> entries;
  // The first line that is not an entry ends the list and is consumed with it. From "entry 12
  // Quit" the search from index 6 finds the space at 8, which leaves "Quit".
  for (auto l = ask("layout"); l && l->starts_with("entry ") && entries.size() < kMaxEntries; l = line()) {
    // "entry <id> " dropped: the numbers are the menu exporter's own.
    entries.push_back(l->substr(l->find(' ', 6) + 1));
  }
  return entries;
}

bool SniWatcher::ask_until(const std::string& command, const std::string& want) {
  for (int i = 0; i < kAskAttempts; ++i) {
    if (ask(command) == want) return true;
    // The predicate never holds, so this always pumps for the full 20 ms between attempts.
    pump_main_context_until([] { return false; }, 20ms);
  }
  return false;
}

}  // namespace velkor::testing
