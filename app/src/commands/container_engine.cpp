#include "commands/container_engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/docker_endpoint.h"

namespace velkor::app {

std::filesystem::path local_engine_socket() {
  auto endpoint = engine::docker_endpoint_from_environment();
  if (!endpoint || endpoint->transport != engine::DockerEndpoint::Transport::kUnix) return {};
  return endpoint->socket_path;
}

bool engine_socket_denied(const std::filesystem::path& socket_path) {
  if (socket_path.empty() || socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  std::error_code error;
  if (!std::filesystem::exists(socket_path, error)) return false;
  // Not blocking: this runs on the window's thread, and a connect to an engine whose backlog is full
  // waits until it accepts. Permission is judged before the backlog, so EACCES still comes at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int connect_error = errno;
  ::close(fd);
  return connected != 0 && connect_error == EACCES;
}

}  // namespace velkor::app
