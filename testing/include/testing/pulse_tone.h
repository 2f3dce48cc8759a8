#pragma once

// A sine tone into the default sink of the sound server PULSE_SERVER names, while the object lives:
// one stream (a sink input) that plays, or is corked while paused. Header-only: the tests that use it
// link GStreamer themselves.

#include <gst/gst.h>

namespace velkor::testing {

class Tone {
 public:
  Tone() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_parse_launch(
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! audio/x-raw,rate=48000,channels=2 ! "
        "pulsesink",
        nullptr);
    play();
  }
  ~Tone() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Tone(const Tone&) = delete;
  Tone& operator=(const Tone&) = delete;

  // A paused pipeline corks its stream: it stays on the sink but plays nothing.
  void pause() { gst_element_set_state(pipeline_, GST_STATE_PAUSED); }
  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }

 private:
  GstElement* pipeline_;
};

}  // namespace velkor::testing
