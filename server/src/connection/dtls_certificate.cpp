#include <gst/gst.h>

#include <memory>

#include "server/connection/peer_connection.h"

namespace velkor::server {

void prepare_dtls_certificate() {
  // GStreamer's DTLS elements share one certificate per process, made when the first of them is
  // created; an element made and dropped here leaves it made for every later connection.
  struct Unref {
    void operator()(GstElement* element) const { gst_object_unref(element); }
  };
  if (!gst_init_check(nullptr, nullptr, nullptr)) return;
  std::unique_ptr<GstElement, Unref> decoder(gst_element_factory_make("dtlsdec", nullptr));
}

}  // namespace velkor::server
