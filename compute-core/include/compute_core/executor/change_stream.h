// The change stream of an executor: signals without payload that something an Instance depends on
// may have changed. A stream is a channel receiver, so an owner task can wait on it in a Select
// (`runtime::branch::recv`): it gives a signal, or nothing once the stream has ended.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/channel.h"

namespace velkor::compute_core {

struct ChangeSignal {};

using ChangeStream = runtime::Receiver<ChangeSignal>;

// Hands out change streams and signals all of them. Signals coalesce: a stream holds at most `depth`
// unread signals (one unless given), the last of which stands for every change since. Thread-safe;
// `notify` never waits. Destroying the notifier (or `close`) ends every stream it handed out.
class ChangeNotifier {
 public:
  explicit ChangeNotifier(std::size_t depth = 1) : depth_(depth) {}
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  ~ChangeNotifier() { close(); }

  // A new stream; after close(), one that has already ended.
  ChangeStream subscribe();
  void notify();
  void close();

 private:
  std::mutex mutex_;
  std::size_t depth_;
  std::vector<runtime::Sender<ChangeSignal>> senders_;
  bool closed_ = false;
};

}  // namespace velkor::compute_core
