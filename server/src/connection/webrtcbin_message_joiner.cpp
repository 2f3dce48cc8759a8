/*
 * Joins the pieces in which the SCTP decoder hands on a long data channel message, through pad
 * probes that share one MessageJoiner. The probe on the decoder's sink pad feeds raw packets to
 * the boundary tracker; the probe on a stream's source pad asks the tracker what to do with each
 * delivery. A packet has to be read before its deliveries are placed, which holds because the sink
 * probe runs before the decoder gets the buffer. One mutex covers both paths, since the tracker
 * and the byte budget serve all streams.
 */
#include "connection/webrtcbin_message_joiner.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "connection/sctp_message_boundaries.h"
#include "connection/webrtcbin_sdp.h"
#include "server_log.h"

namespace velkor::server::webrtc {
namespace {

// The longest message kept whole: the largest the answer lets a viewer send.
constexpr std::uint64_t kMaxJoinedMessage = kAnswerMaxMessageSize;
// What one connection keeps of unfinished messages, all its streams together.
constexpr std::uint64_t kMaxHeldBytes = 2 * kMaxJoinedMessage;

// One stream's unfinished message. It is either held or being dropped, not both: discard() moves
// the size of `deliveries` into `dropped` as it frees them.
struct HeldMessage {
  GstBuffer* deliveries = nullptr;  // owned; the deliveries so far, the first one's metadata with them
  std::uint64_t dropped = 0;        // bytes of a message that is not kept; while above 0, the rest goes too
  bool reported = false;            // the stream's unfollowed boundaries were logged
};

class MessageJoiner {
 public:
  MessageJoiner() = default;
  MessageJoiner(const MessageJoiner&) = delete;
  MessageJoiner& operator=(const MessageJoiner&) = delete;
  ~MessageJoiner() {
    // The map holds bare pointers, so messages still unfinished at the end are released here.
    for (auto& [stream, held] : held_) gst_clear_buffer(&held.deliveries);
  }

  void read_packet(GstBuffer* packet) {
    GstMapInfo map;
    if (!gst_buffer_map(packet, &map, GST_MAP_READ)) return;
    {
      // The tracker reads the mapped bytes in place, so it must be done before the unmap below.
      std::lock_guard lock(mu_);
      boundaries_.read_packet(std::span<const std::uint8_t>(map.data, map.size));
    }
    gst_buffer_unmap(packet, &map);
  }

  // Decides a delivery's fate; the probe's buffer is replaced or dropped here.
  GstPadProbeReturn place_delivery(std::uint16_t stream, GstPadProbeInfo* info) {
    GstBuffer* delivery = GST_PAD_PROBE_INFO_BUFFER(info);
    const std::uint64_t size = gst_buffer_get_size(delivery);
    std::lock_guard lock(mu_);
    HeldMessage& held = held_[stream];
    switch (boundaries_.place_delivery(stream, size)) {
      case DeliveryVerdict::Hold:
        // The budget counts all streams. Once a piece does not fit, `dropped` rises above 0 and
        // later pieces of that message go too, even if room has come free meanwhile.
        if (held.dropped == 0 && held_bytes_ + size <= kMaxHeldBytes) {
          // gst_buffer_append consumes both buffers and GST_PAD_PROBE_DROP releases the probe's
          // reference, so the joiner takes one of its own.
          held.deliveries = held.deliveries ? gst_buffer_append(held.deliveries, gst_buffer_ref(delivery))
                                            : gst_buffer_ref(delivery);
          held_bytes_ += size;
        } else {
          discard(held, size);
        }
        return GST_PAD_PROBE_DROP;
      case DeliveryVerdict::Complete:
        if (held.dropped > 0) return drop_last(stream, held, size);
        if (held.deliveries) {
          // Taken off the budget first, since the append consumes the held buffer.
          held_bytes_ -= gst_buffer_get_size(held.deliveries);
          // The joined buffer takes the delivery's place in the probe: 64 KiB held and a last
          // piece of 10 KiB go downstream as one buffer of 74 KiB.
          GST_PAD_PROBE_INFO_DATA(info) =
              gst_buffer_append(std::exchange(held.deliveries, nullptr), delivery);
        }
        return GST_PAD_PROBE_OK;
      case DeliveryVerdict::Drop:
        discard(held, size);
        return GST_PAD_PROBE_DROP;
      case DeliveryVerdict::DropLast:
        return drop_last(stream, held, size);
      case DeliveryVerdict::PassOn:
      case DeliveryVerdict::Mismatch:
        // Without boundaries the held start can no longer be completed, so it is dropped while the
        // current delivery passes. A size of 0 keeps that delivery out of the count.
        if (held.deliveries || held.dropped > 0) {
          discard(held, 0);
          connection_log()->warn("dropping {} bytes of a data channel message on stream {}: {}",
                                 std::exchange(held.dropped, 0), stream,
                                 boundaries_.untracked_reason(stream));
        }
        if (!held.reported) {
          held.reported = true;
          connection_log()->warn(
              "data channel messages on stream {} longer than 64 KiB may arrive split from here on: {}",
              stream, boundaries_.untracked_reason(stream));
        }
        return GST_PAD_PROBE_OK;
    }
    return GST_PAD_PROBE_OK;
  }

 private:
  void discard(HeldMessage& held, std::uint64_t size) {
    if (held.deliveries) {
      held_bytes_ -= gst_buffer_get_size(held.deliveries);
      held.dropped += gst_buffer_get_size(held.deliveries);
      gst_clear_buffer(&held.deliveries);
    }
    held.dropped += size;
  }

  // Ends a message that is not kept. With 200000 bytes dropped and a last piece of 5000 it logs
  // 205000, and the reset to 0 lets the stream's next message be kept.
  GstPadProbeReturn drop_last(std::uint16_t stream, HeldMessage& held, std::uint64_t size) {
    discard(held, size);
    connection_log()->warn("data channel message on stream {} is too large to keep ({} bytes), dropping it",
                           stream, std::exchange(held.dropped, 0));
    return GST_PAD_PROBE_DROP;
  }

  std::mutex mu_;
  SctpMessageBoundaries boundaries_{kMaxJoinedMessage};
  std::map<std::uint16_t, HeldMessage> held_;
  std::uint64_t held_bytes_ = 0;
};

using SharedJoiner = std::shared_ptr<MessageJoiner>;

struct StreamPad {
  SharedJoiner joiner;
  std::uint16_t stream = 0;
};

GstPadProbeReturn read_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& joiner = **static_cast<SharedJoiner*>(data);
  // Packets may come singly or as a list; a list missed here would leave the tracker without those
  // boundaries.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    joiner.read_packet(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) joiner.read_packet(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn place_deliveries(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& pad = *static_cast<StreamPad*>(data);
  return pad.joiner->place_delivery(pad.stream, info);
}

void on_stream_pad(GstElement*, GstPad* pad, gpointer data) {
  unsigned stream = 0;
  // The decoder names a stream's pad after its stream id.
  if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream) != 1 || stream > UINT16_MAX) return;
  // Owned by the probe and deleted with it; its handle keeps the joiner alive.
  auto* stream_pad = new StreamPad{*static_cast<SharedJoiner*>(data), static_cast<std::uint16_t>(stream)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, place_deliveries, stream_pad,
                    [](gpointer p) { delete static_cast<StreamPad*>(p); });
}

void release_joiner(gpointer data) {
  delete static_cast<SharedJoiner*>(data);
}

}  // namespace

void join_sctp_messages(GstElement* sctpdec) {
  const auto joiner = std::make_shared<MessageJoiner>();
  GstPad* sink = gst_element_get_static_pad(sctpdec, "sink");
  if (!sink) {
    connection_log()->warn("the SCTP decoder has no sink pad; data channel messages may arrive split");
    return;
  }
  // The probe and the signal below each own a handle, so the joiner lives until the last of them
  // and the stream probes are gone.
  gst_pad_add_probe(sink,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    read_packets, new SharedJoiner(joiner), release_joiner);
  gst_object_unref(sink);
  g_signal_connect_data(
      sctpdec, "pad-added", G_CALLBACK(on_stream_pad), new SharedJoiner(joiner),
      [](gpointer data, GClosure*) { release_joiner(data); }, GConnectFlags{});
}

}  // namespace velkor::server::webrtc
