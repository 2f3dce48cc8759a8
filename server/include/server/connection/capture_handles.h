#pragma once
// The handles to a served desktop's capture tasks that every viewer connection of it shares; session
// start clones them into each connection.

#include <cstdint>
#include <memory>

#include "proto/messages.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/watch.h"
#include "server/audio_capture/audio_capture.h"
#include "server/clipboard_command.h"
#include "server/cursor_capture.h"
#include "server/desktop_capture/desktop_capture.h"
#include "server/input_capture/input_injection.h"

namespace velkor::server {

class StillLatch;

struct CaptureHandles {
  runtime::Sender<InputCommand> input_commands;
  runtime::BroadcastSender<EncodedFrame> video_frames;
  runtime::Sender<DesktopCaptureMsg> desktop_commands;
  std::shared_ptr<runtime::WatchSender<std::uint64_t>> viewer_count;
  runtime::BroadcastSender<AudioFrame> audio_frames;
  runtime::BroadcastSender<CursorData> cursor_updates;
  runtime::Sender<CursorRequest> cursor_requests;
  runtime::BroadcastSender<remote_desktop::v1::ClipboardData> clipboard_updates;
  runtime::Sender<ClipboardCommand> clipboard_commands;
  // The request plane's frame source; without it no request listener is started.
  std::shared_ptr<StillLatch> still_latch;
};

}  // namespace velkor::server
