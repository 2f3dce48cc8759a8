/*
 * Each call operator passes its one pointer to the matching GLib or GStreamer release function:
 * the unref ones drop a single reference, the free ones end the allocation at once.
 */
#include "platform/glib_ptr.h"

#include <gst/gst.h>

namespace velkor::platform {

void GObjectUnref::operator()(void* object) const {
  g_object_unref(object);
}

void GstObjectUnref::operator()(void* object) const {
  gst_object_unref(object);
}

void GstMiniObjectUnref::operator()(void* object) const {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
}

void GstCapsUnref::operator()(_GstCaps* caps) const {
  gst_caps_unref(caps);
}

// Only for a structure that no caps, event or message owns.
void GstStructureFree::operator()(_GstStructure* structure) const {
  gst_structure_free(structure);
}

void GErrorFree::operator()(_GError* error) const {
  g_error_free(error);
}

void GFree::operator()(void* memory) const {
  g_free(memory);
}

void GHashTableUnref::operator()(_GHashTable* table) const {
  g_hash_table_unref(table);
}

}  // namespace velkor::platform
