#pragma once

// The debug rendering of the screen, encoder and session-message types, as the session-message
// handler logs every message it receives: "ScreenConf { index: 1, rate: 60 }". Oneofs and optional
// fields render as None or Some(...), a oneof member under its name in upper camel case
// ("Some(Vp9(Vp9encEncoderConf { ... }))"), an enumeration value by its name ("H264") or, when the
// number has no name, as the number. The multi-line form puts each field on its own line, indented
// by four spaces and followed by a comma.
//
// Only types without credentials have a rendering: a create request's grant must not reach a log.

#include <string>

#include "proto/messages.h"

namespace velkor::proto {

enum class Layout { kOneLine, kMultiLine };

std::string debug_string(const remote_desktop::v1::ScreenConf& message, Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::EncoderConf& message, Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::Nvh264encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::OpenH264encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::VtencH264EncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::Mfh264encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::Av1encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::Vah264encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const remote_desktop::v1::Vp9encEncoderConf& message,
                         Layout layout = Layout::kOneLine);
std::string debug_string(const session::v1::SessionMessage& message, Layout layout = Layout::kOneLine);
std::string debug_string(const session::v1::ConfigureScreen& message, Layout layout = Layout::kOneLine);
std::string debug_string(const session::v1::RemoteIce& message, Layout layout = Layout::kOneLine);
std::string debug_string(const session::v1::SetViewport& message, Layout layout = Layout::kOneLine);

}  // namespace velkor::proto
