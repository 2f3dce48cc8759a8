#include "compute_core/executor/change_stream.h"

#include <algorithm>
#include <utility>

namespace velkor::compute_core {

ChangeStream ChangeNotifier::subscribe() {
  // When the slots are full, the signals waiting cover every later change until they are read.
  auto [sender, receiver] = runtime::make_channel<ChangeSignal>(depth_);
  std::lock_guard lock(mutex_);
  if (!closed_) senders_.push_back(std::move(sender));
  return std::move(receiver);
}

void ChangeNotifier::notify() {
  std::lock_guard lock(mutex_);
  // A full stream already has a signal waiting; a closed one lost its reader and is dropped.
  std::erase_if(senders_, [](runtime::Sender<ChangeSignal>& sender) {
    auto sent = sender.try_send(ChangeSignal{});
    return !sent && sent.error().kind == runtime::TrySendError<ChangeSignal>::Kind::kClosed;
  });
}

void ChangeNotifier::close() {
  std::vector<runtime::Sender<ChangeSignal>> ending;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ending.swap(senders_);
  }
  // The streams end as their senders go, outside the lock.
}

}  // namespace velkor::compute_core
