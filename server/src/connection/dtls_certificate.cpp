#include <gst/gst.h>

#include "platform/glib_ptr.h"
#include "server/connection/peer_connection.h"

namespace velkor::server {

void prepare_dtls_certificate() {
  // GStreamer's DTLS elements share one certificate per process, made when the first of them is
  // created; an element made and dropped here leaves it made for every later connection.
  if (!gst_init_check(nullptr, nullptr, nullptr)) return;
  platform::GstObjectPtr<GstElement> decoder(gst_element_factory_make("dtlsdec", nullptr));
}

}  // namespace velkor::server
