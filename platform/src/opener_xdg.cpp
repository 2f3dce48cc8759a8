// The Linux opener: `xdg-open URL` as a child process, the URL as its one argument (no shell).
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "platform/opener.h"

extern char** environ;

namespace velkor::platform {
namespace {

constexpr std::string_view kLogTarget = "velkor_platform::opener";
constexpr const char* kHandler = "xdg-open";

// Waits for the handler in the background so that it does not linger as a zombie; some handlers
// stay until the browser they started exits, so nobody may block on them.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    pid_t waited = -1;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited != pid) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      common::logger(kLogTarget)
          ->warn(common::log_fields("the desktop could not open the page",
                                    {{"exit_status", std::to_string(WEXITSTATUS(status))}}));
    }
  }).detach();
}

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (url.empty()) return std::unexpected(std::string("refusing to open an empty address"));
    if (url.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("refusing to open an address that holds a NUL character"));
    }
    // xdg-open knows no "--": a leading dash would be taken for one of its options.
    if (url.front() == '-')
      return std::unexpected(std::string("refusing to open an address that begins with '-'"));

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
      return std::unexpected(std::string("cannot prepare to start ") + kHandler);
    }
    // The handler and the browser it starts get no stdin and none of this process's descriptors
    // (platform connections, lock files) beyond stdout and stderr.
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::string argument(url);
    char* argv[] = {const_cast<char*>(kHandler), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, kHandler, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      return std::unexpected(std::string("cannot start ") + kHandler + ": " +
                             std::generic_category().message(rc));
    reap_in_background(pid);
    return {};
  }
};

}  // namespace

std::shared_ptr<Opener> Opener::create() {
  return std::make_shared<XdgOpener>();
}

}  // namespace velkor::platform
