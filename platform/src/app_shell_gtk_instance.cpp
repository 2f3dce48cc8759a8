// The single instance without a session bus: a lock file held with flock for the life of the running
// instance, and a unix socket beside it on which later launches hand over their argument lists.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app_shell_gtk_internal.h"

namespace velkor::platform::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// How long either side waits for the other's bytes: both are local and quick; a stuck peer costs
// the running instance's main loop no more than this.
constexpr int kPeerTimeoutMs = 500;
// A running instance that holds the lock binds its socket right after taking it: a later launch that
// finds the lock held but nobody listening yet tries again this often, this far apart.
constexpr int kConnectAttempts = 50;
constexpr std::chrono::milliseconds kConnectPause{20};

std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

bool take_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

// Reads up to `limit` bytes until the peer closes its side or `kPeerTimeoutMs` passes; false on a
// timeout, an error or more than `limit` bytes.
bool read_all(int fd, std::string& out, std::size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (out.size() + static_cast<std::size_t>(got) > limit) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return std::unexpected("instance socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The directory is this user's alone: another user able to write in it could take the socket's name.
std::expected<void, std::string> prepare_directory(const fs::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("instance directory", errno));
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return std::unexpected(os_error("instance directory", errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
    return std::unexpected("instance directory is not a private directory of this user");
  return {};
}

std::expected<void, std::string> hand_over(const fs::path& socket_path,
                                           const std::vector<std::string>& arguments) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kConnectPause);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error("instance socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      last_error = errno;
      ::close(fd);
      if (last_error == ECONNREFUSED || last_error == ENOENT) continue;
      break;
    }
    // The running instance answers with one byte once it has the list.
    std::string ack;
    const bool sent = write_all(fd, encode_arguments(arguments)) && ::shutdown(fd, SHUT_WR) == 0 &&
                      read_all(fd, ack, 1) && ack == "1";
    ::close(fd);
    if (sent) return {};
    return std::unexpected("the running instance did not take the arguments");
  }
  return std::unexpected(os_error("the running instance could not be reached", last_error));
}

}  // namespace

std::string encode_arguments(const std::vector<std::string>& arguments) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(arguments.size()));
  for (const auto& argument : arguments) {
    put_u32(out, static_cast<std::uint32_t>(argument.size()));
    out.append(argument);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> decode_arguments(std::string_view bytes) {
  const std::unexpected<std::string> malformed("malformed argument list");
  if (bytes.size() > kMaxHandoffBytes) return malformed;
  std::uint32_t count = 0;
  if (!take_u32(bytes, count) || count > kMaxHandoffArguments) return malformed;
  std::vector<std::string> arguments;
  arguments.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!take_u32(bytes, length) || length > bytes.size()) return malformed;
    arguments.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  if (!bytes.empty()) return malformed;
  return arguments;
}

InstanceOwner::InstanceOwner(InstanceOwner&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

InstanceOwner::~InstanceOwner() {
  if (listen_fd_ >= 0) {
    // Unlinked while the lock is still held, so no newer instance's socket is removed.
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<std::vector<std::string>> InstanceOwner::accept_handoff() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> arguments;
  ucred peer{};
  socklen_t size = sizeof peer;
  std::string bytes;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid() &&
      read_all(fd, bytes, kMaxHandoffBytes)) {
    if (auto decoded = decode_arguments(bytes); decoded && write_all(fd, "1"))
      arguments = std::move(*decoded);
  }
  ::close(fd);
  return arguments;
}

std::expected<std::variant<InstanceOwner, HandedOver>, std::string> claim_instance(
    const fs::path& directory, const std::vector<std::string>& arguments) {
  if (auto prepared = prepare_directory(directory); !prepared) return std::unexpected(prepared.error());
  const fs::path lock_path = directory / kLockName;
  const fs::path socket_path = directory / kSocketName;
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(os_error("instance lock", errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return std::unexpected(os_error("instance lock", error));
    if (auto handed = hand_over(socket_path, arguments); !handed) return std::unexpected(handed.error());
    return HandedOver{};
  }
  // The lock is ours, so a socket file still there was left by an instance that died: nobody can be
  // listening on it any more, and it is replaced.
  const auto address = socket_address(socket_path);
  if (!address) {
    ::close(lock_fd);
    return std::unexpected(address.error());
  }
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 ||
      ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    const int error = errno;
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(os_error("instance socket", error));
  }
  return InstanceOwner(lock_fd, listen_fd, socket_path);
}

}  // namespace velkor::platform::shell
