#pragma once

// Readiness descriptors of a channel's receivers: one eventfd each, readable exactly while the
// receiver has something to take (an item, or the end of the channel), so a thread can poll its
// queue beside other descriptors (an X connection, a socket). Every call must hold the channel's
// mutex.

#include <expected>
#include <system_error>
#include <vector>

namespace velkor::runtime::detail {

class ReadyFds {
 public:
  ReadyFds() = default;
  ReadyFds(const ReadyFds&) = delete;
  ReadyFds& operator=(const ReadyFds&) = delete;
  ~ReadyFds();

  // A new descriptor, already in the state `ready` says.
  std::expected<int, std::error_code> add(bool ready);
  // Forgets and closes `fd`.
  void remove(int fd);
  // Makes every descriptor readable when `ready`, and drains it otherwise.
  void sync(bool ready);

 private:
  struct Entry {
    int fd;
    bool signalled;
  };
  static void apply(Entry& entry, bool ready);
  std::vector<Entry> entries_;
};

}  // namespace velkor::runtime::detail
