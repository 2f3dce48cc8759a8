#pragma once

// A webrtcbin data channel as the connection tasks see it: its events (open, messages, close) queued
// from GStreamer's threads in the order webrtcbin reports them, and sends that refuse or wait while
// the channel's send buffer is full.

#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

// The most a channel buffers for sending before an immediate send is refused (and an awaited one
// waits): enough for several clipboard messages in flight without letting a stalled viewer grow it.
inline constexpr std::uint64_t kDataChannelBufferLimit = 1024 * 1024;
// The refusal of an empty binary message, which webrtcbin cannot send without breaking the channel.
inline constexpr std::string_view kEmptyMessageRefused = "an empty message cannot be sent on this channel";

struct DataChannelEventQueue;

// Ends the event streams of channels when their peer connection closes.
class DataChannelRegistry {
 public:
  DataChannelRegistry();
  void add(const std::shared_ptr<DataChannelEventQueue>& queue);
  void end_all();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Wraps `channel` (taking a reference of its own). A channel already open when wrapped, as one the
// viewer opened usually is, gets its open event at once.
std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel, DataChannelRegistry& registry);

}  // namespace velkor::server::webrtc
