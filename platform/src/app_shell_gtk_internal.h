#pragma once

// The parts of the GTK application shell that need no window system: what a page may be, what an
// app:// request asks for, the texts that cross the bridge, and the single-instance hand-over used
// when there is no session bus. Kept free of GTK headers so that they are tested on their own.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::platform::shell {

// The interface's origin; its pages are app://ui/<path>.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://ui";
// What a page message and a request path may hold at most: the interface's calls are small.
inline constexpr std::size_t kMaxPageMessage = 1 << 20;
inline constexpr std::size_t kMaxRequestUri = 8 * 1024;
inline constexpr std::size_t kMaxCommandName = 128;

// Whether `uri` is a page of the interface: app://ui followed by "/" (or nothing), any path.
bool is_app_page(std::string_view uri);

// The URL path that an app:// request asks for, query and fragment dropped ("/" for none); nothing
// for any other origin or an overlong address.
std::optional<std::string> app_request_path(std::string_view uri);

// One call of a page: the command's name and the JSON text of its arguments (an object).
struct PageCall {
  std::string name;
  std::string args_json;
};

// Reads a page's {name, args} message (as JSON text); the error is the plain text the page receives.
std::expected<PageCall, std::string> parse_page_call(std::string_view message_json);

// The page's answer to a call: {"ok":true,"value":V} or {"ok":false,"error":E}; nothing when `json`
// is not one JSON value.
std::optional<std::string> reply_text(bool ok, std::string_view json);

// The script that hands one event to a page's listener; nothing when the payload is not one JSON
// value (so that no text of it runs as code).
std::optional<std::string> event_script(std::string_view event, std::string_view payload_json);

// ---- the single instance without a session bus ---------------------------------------------------

// The hand-over of a later launch's argument list: a count, then each element's length and bytes,
// all lengths as 4-byte little-endian numbers, bounded below.
inline constexpr std::size_t kMaxHandoffArguments = 1024;
inline constexpr std::size_t kMaxHandoffBytes = 256 * 1024;

std::string encode_arguments(const std::vector<std::string>& arguments);
std::expected<std::vector<std::string>, std::string> decode_arguments(std::string_view bytes);

// The running instance's side: holds `instance.lock` (flock) and listens on `instance.sock` beside it.
// Both descriptors are close-on-exec, so a program this one executes holds neither.
class InstanceOwner {
 public:
  InstanceOwner(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  InstanceOwner(InstanceOwner&& other) noexcept;
  InstanceOwner& operator=(InstanceOwner&&) = delete;
  InstanceOwner(const InstanceOwner&) = delete;
  ~InstanceOwner();

  // The listening socket (non-blocking), for the main loop to watch.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting launch and reads its argument list (waits at most a moment for a slow one);
  // nothing when none is waiting, when it is not this user's or when what it sent is malformed.
  std::optional<std::vector<std::string>> accept_handoff();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// A later launch: the running instance got the argument list.
struct HandedOver {};

// Takes the instance in `directory` (created 0700 when missing; refused when it is a link or another
// user's or open to others), or hands `arguments` to the instance that holds it.
std::expected<std::variant<InstanceOwner, HandedOver>, std::string> claim_instance(
    const std::filesystem::path& directory, const std::vector<std::string>& arguments);

}  // namespace velkor::platform::shell
