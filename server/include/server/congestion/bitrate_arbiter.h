#pragma once

// One encoder serves every viewer of a desktop, so its bitrate cannot follow any single viewer's
// estimate: each connection's quality controller states what it wants, and the encoder is told the
// lowest target and the lowest ceiling among the live connections. A connection stops counting when
// its registration is dropped.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "server/desktop_capture/desktop_capture.h"

namespace velkor::server {

// The one way a bitrate request fails: desktop capture is gone ("channel closed").
enum class BitrateErrorKind { kCaptureGone };
std::string_view kind_text(BitrateErrorKind kind);
using BitrateError = common::Error<BitrateErrorKind>;

class BitrateArbiter : public std::enable_shared_from_this<BitrateArbiter> {
 public:
  // A connection's place in the arbiter; leaving it happens when the registration is destroyed.
  class Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Records this connection's target and ceiling and sends desktop capture the lowest of every live
    // connection's, waiting for room; fails when capture is gone.
    boost::asio::awaitable<std::expected<void, BitrateError>> request(std::uint32_t target_kbps,
                                                                      std::uint32_t peak_kbps);

   private:
    friend class BitrateArbiter;
    Registration(std::shared_ptr<BitrateArbiter> arbiter, std::uint64_t id)
        : arbiter_(std::move(arbiter)), id_(id) {}
    void leave();

    std::shared_ptr<BitrateArbiter> arbiter_;
    std::uint64_t id_ = 0;
  };

  // `executor` runs the update that follows a connection's departure.
  static std::shared_ptr<BitrateArbiter> create(runtime::Sender<DesktopCaptureMsg> capture_commands,
                                                boost::asio::any_io_executor executor);

  Registration join();

  // What desktop capture is owed now: the lowest target and ceiling among the connections that have
  // asked for one; nothing while none has.
  std::optional<desktop_capture_msg::Bitrate> lowest() const;

 private:
  BitrateArbiter(runtime::Sender<DesktopCaptureMsg> capture_commands, boost::asio::any_io_executor executor)
      : capture_commands_(std::move(capture_commands)), executor_(std::move(executor)) {}

  void leave(std::uint64_t id);
  // Sends the lowest request; `only_if_changed` skips a value equal to the last one sent.
  static boost::asio::awaitable<std::expected<void, BitrateError>> send_lowest(
      std::shared_ptr<BitrateArbiter> self, bool only_if_changed);

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::optional<desktop_capture_msg::Bitrate>> requests_;
  std::uint64_t next_id_ = 0;
  // Held from choosing a value to queueing it, so that values reach capture in the order chosen;
  // holds the last value sent.
  runtime::AsyncMutex<std::optional<desktop_capture_msg::Bitrate>> sending_;
  runtime::Sender<DesktopCaptureMsg> capture_commands_;
  boost::asio::any_io_executor executor_;
};

}  // namespace velkor::server
