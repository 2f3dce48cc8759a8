#pragma once

// An encoder element that takes the place of an installed one under the installed one's factory
// name, for the rest of the test process, and fails the way a broken plugin does: its output cannot
// link to the codec's parser, or it refuses to start. A swap to that factory then fails after the
// running pipeline was stopped, which is where a swap has to put the old encoder back.

#include <gst/gst.h>

#include <string>

namespace velkor::server::video_test {

enum class StandInFault {
  kWrongOutput,     // its source pad gives `output_caps`, which the parser does not take
  kRefusesToStart,  // its NULL → READY change fails
};

struct StandInEncoderClass {
  GstElementClass parent_class;
  GstElementClass* parent;
  StandInFault fault;
};

struct StandInEncoderSpec {
  StandInFault fault;
  std::string output_caps;
};

inline GstStateChangeReturn stand_in_change_state(GstElement* element, GstStateChange transition) {
  auto* klass = reinterpret_cast<StandInEncoderClass*>(G_OBJECT_GET_CLASS(element));
  if (klass->fault == StandInFault::kRefusesToStart && transition == GST_STATE_CHANGE_NULL_TO_READY) {
    return GST_STATE_CHANGE_FAILURE;
  }
  return klass->parent->change_state(element, transition);
}

inline void stand_in_class_init(gpointer g_class, gpointer class_data) {
  const auto* spec = static_cast<const StandInEncoderSpec*>(class_data);
  auto* klass = static_cast<StandInEncoderClass*>(g_class);
  auto* element_class = GST_ELEMENT_CLASS(g_class);
  klass->parent = GST_ELEMENT_CLASS(g_type_class_peek_parent(g_class));
  klass->fault = spec->fault;
  element_class->change_state = stand_in_change_state;
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_new_any()));
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                          gst_caps_from_string(spec->output_caps.c_str())));
  gst_element_class_set_static_metadata(element_class, "Encoder stand-in", "Codec/Encoder/Video",
                                        "Fails like a broken encoder plugin", "velkor tests");
}

inline void stand_in_instance_init(GTypeInstance* instance, gpointer g_class) {
  auto* element = GST_ELEMENT(instance);
  for (const char* name : {"sink", "src"}) {
    GstPadTemplate* pad_template = gst_element_class_get_pad_template(GST_ELEMENT_CLASS(g_class), name);
    gst_element_add_pad(element, gst_pad_new_from_template(pad_template, name));
  }
}

// Registers the stand-in under `factory` (an installed encoder's name). The real plugin is loaded
// first: loading it later would register the real element over the stand-in.
inline bool replace_encoder_factory(const char* factory, const StandInEncoderSpec& spec) {
  GstPluginFeature* real = gst_registry_lookup_feature(gst_registry_get(), factory);
  if (!real) return false;
  GstPluginFeature* loaded = gst_plugin_feature_load(real);
  gst_object_unref(real);
  if (!loaded) return false;
  gst_object_unref(loaded);

  const std::string type_name = std::string("VelkorStandIn_") + factory;
  GTypeInfo info{};
  info.class_size = sizeof(StandInEncoderClass);
  info.class_init = stand_in_class_init;
  // The class reads the property description once, when the type is first used; it lives for the process.
  info.class_data = new StandInEncoderSpec(spec);
  info.instance_size = sizeof(GstElement);
  info.instance_init = stand_in_instance_init;
  const GType type = g_type_register_static(GST_TYPE_ELEMENT, type_name.c_str(), &info, GTypeFlags{});
  return gst_element_register(nullptr, factory, GST_RANK_NONE, type);
}

// Registers a factory `name` for the rest of the test process, as a GStreamer that carries that
// element (an AV1 payloader, say) would have it: the encoder catalogue then offers what needs it.
// Nothing here makes the element; it is the identity element under another name.
inline bool register_factory_stand_in(const char* name) {
  GstElementFactory* identity = gst_element_factory_find("identity");
  if (!identity) return false;
  GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(identity));
  gst_object_unref(identity);
  if (!loaded) return false;
  const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
  gst_object_unref(loaded);
  return gst_element_register(nullptr, name, GST_RANK_NONE, type);
}

}  // namespace velkor::server::video_test
