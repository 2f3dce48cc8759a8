#pragma once

// Whole data-channel messages from webrtcbin's SCTP decoder: the decoder's input is read for where each
// message ends (sctp_message_boundaries.h), and the deliveries it hands on for one message are held back
// and passed on as one buffer, so every channel of the connection sees each message once, whole.

#include <gst/gst.h>

namespace velkor::server::webrtc {

// Installs the joining on `sctpdec`, an "sctpdec" element; call it when webrtcbin adds the element,
// before any packet reaches it. The element keeps what it needs for its own life.
void join_sctp_messages(GstElement* sctpdec);

}  // namespace velkor::server::webrtc
