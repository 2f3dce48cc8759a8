#pragma once

// Owning pointers for GLib and GStreamer objects: each releases its one reference the way its library
// says, once, and never a null pointer. The releases are defined out of line, so this header brings in
// no GLib or GStreamer header; the SDP, WebRTC and video converter releases are found where those headers are
// included. A floating reference (a new GstElement before it is parented) is sunk with gst_object_ref_sink
// (or g_object_ref_sink) before it is handed to a pointer of its own.

#include <memory>

struct _GError;
struct _GHashTable;
struct _GstCaps;
struct _GstStructure;

namespace velkor::platform {

// g_object_unref
struct GObjectUnref {
  void operator()(void* object) const;
};
// gst_object_unref: elements, pads, bins, buses, factories, transceivers
struct GstObjectUnref {
  void operator()(void* object) const;
};
// gst_mini_object_unref: promises, buffers, samples, events
struct GstMiniObjectUnref {
  void operator()(void* object) const;
};
struct GstCapsUnref {
  void operator()(_GstCaps* caps) const;
};
struct GstStructureFree {
  void operator()(_GstStructure* structure) const;
};
struct GErrorFree {
  void operator()(_GError* error) const;
};
// g_free: strings and buffers GLib allocated
struct GFree {
  void operator()(void* memory) const;
};
struct GHashTableUnref {
  void operator()(_GHashTable* table) const;
};
// gst_sdp_message_free (gst/sdp/sdp.h, included by the user)
struct GstSdpMessageFree {
  template <class Message>
  void operator()(Message* message) const {
    gst_sdp_message_free(message);
  }
};
// gst_webrtc_session_description_free (gst/webrtc/webrtc.h, included by the user)
struct GstWebRtcDescriptionFree {
  template <class Description>
  void operator()(Description* description) const {
    gst_webrtc_session_description_free(description);
  }
};
// gst_video_converter_free (gst/video/video.h, included by the user)
struct GstVideoConverterFree {
  template <class Converter>
  void operator()(Converter* converter) const {
    gst_video_converter_free(converter);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
template <class T>
using GstObjectPtr = std::unique_ptr<T, GstObjectUnref>;
template <class T>
using GstMiniObjectPtr = std::unique_ptr<T, GstMiniObjectUnref>;
using GstCapsPtr = std::unique_ptr<_GstCaps, GstCapsUnref>;
using GstStructurePtr = std::unique_ptr<_GstStructure, GstStructureFree>;
using GErrorPtr = std::unique_ptr<_GError, GErrorFree>;
using GCharPtr = std::unique_ptr<char, GFree>;
using GHashTablePtr = std::unique_ptr<_GHashTable, GHashTableUnref>;
template <class Message>
using GstSdpMessagePtr = std::unique_ptr<Message, GstSdpMessageFree>;
template <class Description>
using GstWebRtcDescriptionPtr = std::unique_ptr<Description, GstWebRtcDescriptionFree>;
template <class Converter>
using GstVideoConverterPtr = std::unique_ptr<Converter, GstVideoConverterFree>;

}  // namespace velkor::platform
