#pragma once

// The request plane: single request/reply messages with which a client drives and observes the
// served desktop without a media session (the size of the next frame, a screenshot, a batch of
// scripted input, the pointer position, the clipboard text). handle_request turns one encoded
// RequestEnvelope into one RequestReply; it keeps nothing between requests. The NATS transport
// (request_listener.h) calls it once per message, each call in a task of its own.

#include "desktop/capture_geometry.h"
#include "proto/messages.h"
#include "runtime/blocking_pool.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "server/clipboard_command.h"
#include "server/input_capture/input_injection.h"
#include "server/still_capture/still_latch.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::server {

inline constexpr std::string_view kRequestPlaneLogTarget = "velkor_server::request_plane";
inline constexpr std::uint32_t kRequestPlaneProtocol = 2;

// A screenshot or frame-size request waits this long for the next frame.
inline constexpr std::chrono::seconds kRequestFrameWait{2};
// A clipboard read waits this long for the clipboard task's answer, counted from the queued send.
inline constexpr std::chrono::milliseconds kClipboardAnswerWait{500};
// The input thread reads the pointer at once between its other commands; an answer this late means
// it is stuck, and the request should not hang with it.
inline constexpr std::chrono::seconds kPointerAnswerWait{2};
// Screenshot encodes take a blocking-pool thread and a frame-sized buffer each; two at once keep
// a burst of requests from taking the whole pool.
inline constexpr std::size_t kMaxConcurrentStillEncodes = 2;
// Requests served at once; each holds a task and possibly a frame, so a flood is refused early.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// Permits for screenshot encodes: at most `count` held at once; further acquirers wait their turn.
class StillEncodeSlots {
 public:
  explicit StillEncodeSlots(std::size_t count);

  // Gives the permit back when destroyed.
  class Permit {
   public:
    explicit Permit(runtime::Sender<std::monostate> back) : back_(std::move(back)) {}
    Permit(Permit&& other) noexcept : back_(std::exchange(other.back_, std::nullopt)) {}
    Permit& operator=(Permit&& other) noexcept {
      std::swap(back_, other.back_);
      return *this;
    }
    ~Permit();

   private:
    std::optional<runtime::Sender<std::monostate>> back_;
  };

  // Waits for a free permit; cancelling the wait takes none.
  boost::asio::awaitable<Permit> acquire();

 private:
  StillEncodeSlots(std::pair<runtime::Sender<std::monostate>, runtime::Receiver<std::monostate>> channel,
                   std::size_t count);

  runtime::Sender<std::monostate> free_sender_;
  runtime::Receiver<std::monostate> free_receiver_;
};

// The requests being served; a place is held from admission until the reply is published.
class RequestAdmission {
 public:
  explicit RequestAdmission(std::size_t limit) : limit_(limit) {}

  class Place {
   public:
    explicit Place(std::shared_ptr<RequestAdmission> owner) : owner_(std::move(owner)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept = default;
    ~Place();

   private:
    std::shared_ptr<RequestAdmission> owner_;
  };

  // A place, or nothing while `limit` requests are being served.
  static std::optional<Place> try_admit(const std::shared_ptr<RequestAdmission>& admission);
  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> in_flight_{0};
};

// What every request of one serving period shares. Built once when host access starts serving.
struct RequestPlaneContext {
  // Frames for screenshots and frame sizes; the capture source's pad for the display size.
  std::shared_ptr<StillLatch> still_latch;
  // The input thread's queue; sends wait for room.
  runtime::Sender<InputCommand> input_commands;
  // The clipboard capture task's queue; sends wait for room.
  runtime::Sender<ClipboardCommand> clipboard_commands;
  // Where the captured monitor starts on the virtual screen, for points and the pointer read-back.
  runtime::WatchReceiver<desktop::CaptureGeometry> capture_geometry;
  // Runs the screenshot encodes; must outlive every request.
  runtime::BlockingPool* blocking = nullptr;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<StillEncodeSlots> encode_slots;
  std::shared_ptr<RequestAdmission> admission;
};

// A context with the system clock, two encode permits and sixteen request places.
std::shared_ptr<RequestPlaneContext> make_request_plane_context(
    std::shared_ptr<StillLatch> still_latch, runtime::Sender<InputCommand> input_commands,
    runtime::Sender<ClipboardCommand> clipboard_commands,
    runtime::WatchReceiver<desktop::CaptureGeometry> capture_geometry, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock = nullptr);

// Answers one request. `payload` is the message's bytes (a RequestEnvelope); `max_reply_bytes` is the
// largest message the transport carries (0: no limit), which caps the screenshot and clipboard sizes
// a request may ask for. Never fails as a whole: every failure is an error reply. Must run inside a
// task (on a strand).
boost::asio::awaitable<remote_desktop::v1::RequestReply> handle_request(
    std::shared_ptr<const RequestPlaneContext> context, std::vector<std::uint8_t> payload,
    std::uint64_t max_reply_bytes);

// The error reply a request gets when kMaxRequestsInFlight requests are already being served: its
// request id when the payload decodes, internal_error.
remote_desktop::v1::RequestReply busy_reply(const std::vector<std::uint8_t>& payload);

}  // namespace velkor::server
