/*
 * Merges the bitrates wanted by several participants into one series of commands for desktop
 * capture. join() hands out a Registration whose id keys a slot in requests_; request() fills that
 * slot and dropping the Registration erases it. Both then run send_lowest(), which works out the
 * minimum and sends it. mu_ guards the slots and is held only briefly, while the awaitable
 * sending_ lock keeps sends in order and carries the last rate sent.
 */
#include "server/congestion/bitrate_arbiter.h"

#include <algorithm>
#include <utility>

#include "runtime/spawn.h"

namespace velkor::server {

namespace {

bool same_rate(const desktop_capture_msg::Bitrate& a, const desktop_capture_msg::Bitrate& b) {
  return a.target_kbps == b.target_kbps && a.peak_kbps == b.peak_kbps;
}

DesktopCaptureMsg bitrate_message(const desktop_capture_msg::Bitrate& rate) {
  return DesktopCaptureMsg{rate};
}

}  // namespace

BitrateArbiter::Registration::Registration(Registration&& other) noexcept
    : arbiter_(std::move(other.arbiter_)), id_(other.id_) {}

BitrateArbiter::Registration& BitrateArbiter::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    leave();
    arbiter_ = std::move(other.arbiter_);
    id_ = other.id_;
  }
  return *this;
}

BitrateArbiter::Registration::~Registration() {
  leave();
}

void BitrateArbiter::Registration::leave() {
  // Clearing arbiter_ first means a registration leaves once; a moved-from one holds null and does
  // nothing.
  if (auto arbiter = std::exchange(arbiter_, nullptr)) arbiter->leave(id_);
}

std::string_view kind_text(BitrateErrorKind) {
  return "channel closed";
}

boost::asio::awaitable<std::expected<void, BitrateError>> BitrateArbiter::Registration::request(
    std::uint32_t target_kbps, std::uint32_t peak_kbps) {
  {
    // A moved-from registration has a null arbiter_, so it must not be used for requests.
    std::lock_guard lock(arbiter_->mu_);
    arbiter_->requests_[id_] = desktop_capture_msg::Bitrate{target_kbps, peak_kbps};
  }
  co_return co_await send_lowest(arbiter_, false);
}

std::shared_ptr<BitrateArbiter> BitrateArbiter::create(runtime::Sender<DesktopCaptureMsg> capture_commands,
                                                       boost::asio::any_io_executor executor) {
  return std::shared_ptr<BitrateArbiter>(
      new BitrateArbiter(std::move(capture_commands), std::move(executor)));
}

BitrateArbiter::Registration BitrateArbiter::join() {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  // The empty slot has no say in lowest() until the first request().
  requests_.emplace(id, std::nullopt);
  return Registration(shared_from_this(), id);
}

std::optional<desktop_capture_msg::Bitrate> BitrateArbiter::lowest() const {
  std::lock_guard lock(mu_);
  std::optional<desktop_capture_msg::Bitrate> lowest;
  for (const auto& [id, request] : requests_) {
    if (!request) continue;
    if (!lowest) {
      lowest = request;
      continue;
    }
    // Target and peak are minimised separately, so the result may match no single request:
    // 3000/8000 and 5000/6000 give 3000/6000.
    lowest->target_kbps = std::min(lowest->target_kbps, request->target_kbps);
    lowest->peak_kbps = std::min(lowest->peak_kbps, request->peak_kbps);
  }
  return lowest;
}

void BitrateArbiter::leave(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    requests_.erase(id);
  }
  // The departed connection may have held the others down: capture learns the new lowest rate
  // without the departing side waiting for room in its channel.
  runtime::spawn_detached(executor_, send_lowest(shared_from_this(), true));
}

boost::asio::awaitable<std::expected<void, BitrateError>> BitrateArbiter::send_lowest(
    std::shared_ptr<BitrateArbiter> self, bool only_if_changed) {
  // Taken before lowest() is read and held through the send, so a caller that had to wait sends
  // the minimum as it is now, not as it was when it queued.
  auto last_sent = co_await self->sending_.lock();
  const std::optional<desktop_capture_msg::Bitrate> lowest = self->lowest();
  if (!lowest) co_return std::expected<void, BitrateError>{};
  if (only_if_changed && *last_sent && same_rate(**last_sent, *lowest))
    co_return std::expected<void, BitrateError>{};
  auto message = bitrate_message(*lowest);
  auto sent = co_await self->capture_commands_.send(std::move(message));
  // Returning here leaves *last_sent at the last rate that was delivered.
  if (!sent) co_return common::fail(BitrateErrorKind::kCaptureGone);
  *last_sent = lowest;
  co_return std::expected<void, BitrateError>{};
}

}  // namespace velkor::server
