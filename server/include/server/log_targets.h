#pragma once

// The log targets that several modules' sources write to (tests read them too).

#include <string_view>

namespace velkor::server {

inline constexpr std::string_view kConnectionLogTarget = "velkor_server::connection";
// Desktop capture's target, which the encoder code shares.
inline constexpr std::string_view kDesktopCaptureTarget = "velkor_server::desktop_capture";
inline constexpr std::string_view kInputCaptureLogTarget = "velkor_server::input_capture";
// The clipboard capture task's and its thread's target.
inline constexpr std::string_view kClipboardCaptureTarget = "velkor_server::clipboard_capture";
// The signaling handlers', the endpoint's and the request-plane listener's target.
inline constexpr std::string_view kNatsSignalingLogTarget = "velkor_server::nats_signaling";

}  // namespace velkor::server
