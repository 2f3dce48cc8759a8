#pragma once

// The pointer of a test's X server, moved through XTest on a connection of its own that is registered
// with the agent's X error dispatcher (a test that ends the server keeps its process).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velkor::testing {

class XPointer {
 public:
  // Opens `display` (":N"); fails when it cannot be opened.
  static std::expected<std::unique_ptr<XPointer>, std::string> open(const std::string& display);
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  ~XPointer();

  // Moves the pointer to (x, y) of the root window; the server has handled the move when this returns.
  void move_to(std::int32_t x, std::int32_t y);

 private:
  struct Impl;
  explicit XPointer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testing
