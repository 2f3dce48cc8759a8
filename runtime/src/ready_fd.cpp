#include "runtime/detail/ready_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velkor::runtime::detail {

ReadyFds::~ReadyFds() {
  for (const auto& e : entries_) ::close(e.fd);
}

std::expected<int, std::error_code> ReadyFds::add(bool ready) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  entries_.push_back({fd, false});
  apply(entries_.back(), ready);
  return fd;
}

void ReadyFds::remove(int fd) {
  const auto it = std::ranges::find(entries_, fd, &Entry::fd);
  if (it == entries_.end()) return;
  ::close(it->fd);
  entries_.erase(it);
}

void ReadyFds::sync(bool ready) {
  for (auto& e : entries_) apply(e, ready);
}

// The counter is kept at 1 while ready and 0 otherwise, so poll() sees the level, not the edges.
// Neither call can block (EFD_NONBLOCK) or fail short of a counter overflow, which 0/1 never reaches.
void ReadyFds::apply(Entry& entry, bool ready) {
  if (ready == entry.signalled) return;
  std::uint64_t value = 1;
  if (ready) {
    [[maybe_unused]] const auto n = ::write(entry.fd, &value, sizeof value);
  } else {
    [[maybe_unused]] const auto n = ::read(entry.fd, &value, sizeof value);
  }
  entry.signalled = ready;
}

}  // namespace velkor::runtime::detail
