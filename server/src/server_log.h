#pragma once

// One logger accessor per target that several sources write to. Loggers live as long as the
// process, so each is looked up once.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "common/log.h"
#include "server/log_targets.h"

namespace velkor::server {

template <const std::string_view& kTarget>
const std::shared_ptr<spdlog::logger>& target_log() {
  static const auto logger = common::logger(kTarget);
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& connection_log() {
  return target_log<kConnectionLogTarget>();
}
inline const std::shared_ptr<spdlog::logger>& desktop_capture_log() {
  return target_log<kDesktopCaptureTarget>();
}
inline const std::shared_ptr<spdlog::logger>& input_capture_log() {
  return target_log<kInputCaptureLogTarget>();
}
inline const std::shared_ptr<spdlog::logger>& nats_signaling_log() {
  return target_log<kNatsSignalingLogTarget>();
}
inline const std::shared_ptr<spdlog::logger>& clipboard_capture_log() {
  return target_log<kClipboardCaptureTarget>();
}

}  // namespace velkor::server
