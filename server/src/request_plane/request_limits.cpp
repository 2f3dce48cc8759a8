#include "server/request_plane/request_plane.h"

namespace velkor::server {

StillEncodeSlots::StillEncodeSlots(std::size_t count)
    : StillEncodeSlots(runtime::make_channel<std::monostate>(count), count) {}

StillEncodeSlots::StillEncodeSlots(
    std::pair<runtime::Sender<std::monostate>, runtime::Receiver<std::monostate>> channel, std::size_t count)
    : free_sender_(std::move(channel.first)), free_receiver_(std::move(channel.second)) {
  for (std::size_t i = 0; i < count; ++i) (void)free_sender_.try_send(std::monostate{});
}

StillEncodeSlots::Permit::~Permit() {
  // The channel has room for every permit, so giving one back never fails for want of room.
  if (back_) (void)back_->try_send(std::monostate{});
}

boost::asio::awaitable<StillEncodeSlots::Permit> StillEncodeSlots::acquire() {
  // This object holds a sender, so the channel never ends while anyone can wait on it.
  runtime::Receiver<std::monostate> receiver = free_receiver_;
  (void)co_await receiver.recv();
  co_return Permit(free_sender_);
}

RequestAdmission::Place::~Place() {
  if (owner_) owner_->in_flight_.fetch_sub(1);
}

std::optional<RequestAdmission::Place> RequestAdmission::try_admit(
    const std::shared_ptr<RequestAdmission>& admission) {
  std::size_t current = admission->in_flight_.load();
  do {
    if (current >= admission->limit_) return std::nullopt;
  } while (!admission->in_flight_.compare_exchange_weak(current, current + 1));
  return Place(admission);
}

}  // namespace velkor::server
