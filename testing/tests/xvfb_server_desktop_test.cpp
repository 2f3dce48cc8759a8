#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/scratch_dir.h"
#include "testing/xvfb_server.h"

namespace velkor::testing {
namespace {

// The two sockets an X client of ":N" tries, the abstract one first.
struct DisplaySocket {
  bool abstract;
  std::string path;
};

std::vector<DisplaySocket> display_sockets(const std::string& display) {
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  return {{.abstract = true, .path = path}, {.abstract = false, .path = path}};
}

sockaddr_un address_of(const DisplaySocket& socket, socklen_t& size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = socket.abstract ? 1 : 0;  // abstract names start with a NUL
  std::memcpy(address.sun_path + offset, socket.path.data(), socket.path.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socket.path.size());
  return address;
}

// The errno of connecting to `socket`, 0 on success.
int connect_errno(const DisplaySocket& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  socklen_t size = 0;
  const sockaddr_un address = address_of(socket, size);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int error = ::connect(fd, raw, size) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(XvfbServerTest, AKilledServersNumberStaysTakenAndRefusesConnections) {
  auto killed = XvfbServer::start(320, 240);
  ASSERT_TRUE(killed) << killed.error();
  const std::string display = (*killed)->display();
  const auto result = (*killed)->kill();
  ASSERT_TRUE(result) << result.error();

  // A server that looks for a free number passes this one by; with nothing freed meanwhile, it is
  // the one it would otherwise take.
  auto next = XvfbServer::start(320, 240);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE((*next)->display(), display);
  for (const auto& socket : display_sockets(display)) {
    EXPECT_EQ(connect_errno(socket), ECONNREFUSED) << "abstract " << socket.abstract;
  }
}

// A server of another network namespace (a test of its own there) sees none of this namespace's
// abstract sockets, yet it passes the killed number by too; the number serves again when asked.
TEST(XvfbServerTest, AKilledServersNumberIsPassedByFromAnotherNamespaceAndServesAgain) {
  auto killed = XvfbServer::start(320, 240);
  ASSERT_TRUE(killed) << killed.error();
  const std::string display = (*killed)->display();
  const auto result = (*killed)->kill();
  ASSERT_TRUE(result) << result.error();

  auto dir = ScratchDir::create("xvfb-elsewhere");
  ASSERT_TRUE(dir) << dir.error();
  ProcessOptions options;
  options.argv = {"unshare", "--net", "--",       "Xvfb",      "-displayfd", "1",
                  "-screen", "0",     "64x64x24", "-nolisten", "tcp"};
  options.log_file = *dir / "xvfb.log";
  auto elsewhere = ChildProcess::start(options);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // Its first line is the number it took.
  std::string taken;
  const bool announced = eventually([&] {
    const std::string log = elsewhere->read_log();
    const auto end = log.find('\n');
    if (end == std::string::npos || end == 0) return false;
    taken = ":" + log.substr(0, end);
    return true;
  });
  elsewhere->stop();
  ASSERT_TRUE(announced) << elsewhere->read_log();
  EXPECT_NE(taken, display);

  const auto again = (*killed)->start_again();
  ASSERT_TRUE(again) << again.error();
  for (const auto& socket : display_sockets(display)) {
    EXPECT_EQ(connect_errno(socket), 0) << "abstract " << socket.abstract;
  }
}

}  // namespace
}  // namespace velkor::testing
