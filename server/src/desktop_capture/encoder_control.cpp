/*
 * Changes the video encoder of a live GStreamer pipeline: which element encodes, at what bitrate
 * and frame rate, and when it emits a keyframe. Each entry point looks its elements up by fixed
 * names, so a replacement has to be findable under the name of the element it replaces. A swap
 * does its checks and builds the new elements first, then stops the pipeline and lets SwapScene
 * exchange the parts, or put the old ones back on failure. A finished swap is written to the
 * shared active encoder record, which the frame rate change later reads to choose matching caps.
 */
#include "desktop_capture/encoder_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common/log.h"
#include "desktop_capture/pipeline_state.h"
#include "platform/screen_source.h"
#include "server_log.h"

namespace velkor::server {
namespace {

// Multiplies in 64 bits and clamps, so a huge rate does not wrap round to a small one: 50,000,000
// times 100 is 5,000,000,000, which comes back as 4,294,967,295.
std::uint32_t saturating_mul(std::uint32_t value, std::uint32_t factor) {
  const std::uint64_t product = static_cast<std::uint64_t>(value) * factor;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

// GStreamer fractions take signed integers. A value above 2,147,483,647 is held at that limit,
// since a plain cast would turn it negative.
gint as_gint(std::uint32_t value) {
  return static_cast<gint>(std::min<std::uint32_t>(value, std::numeric_limits<gint>::max()));
}

// g_object_get hands over a new reference, which the returned pointer takes on. The result is null
// when the property holds no caps.
CapsPtr caps_of(GstElement* capsfilter) {
  GstCaps* caps = nullptr;
  g_object_get(capsfilter, "caps", &caps, nullptr);
  return CapsPtr(caps);
}

// The structure is borrowed from the caps and dies with them, so the caller must keep the CapsPtr
// alive while using it. Null, empty and ANY caps have no structure to give and yield null.
const GstStructure* first_structure(const CapsPtr& caps) {
  if (!caps || gst_caps_get_size(caps.get()) == 0) return nullptr;
  return gst_caps_get_structure(caps.get(), 0);
}

// The filter takes its own reference, so passing a temporary is fine.
void set_caps(GstElement* capsfilter, const CapsPtr& caps) {
  g_object_set(capsfilter, "caps", caps.get(), nullptr);
}

bool in_bin(GstElement* element, GstElement* bin) {
  return element && GST_OBJECT_PARENT(element) == GST_OBJECT(bin);
}

// The element goes to NULL first, because GStreamer requires that state before an element is
// freed. Null pointers and elements that were not added are skipped, which lets restore call this
// whatever step the swap had reached.
void take_out(GstElement* pipeline, GstElement* element) {
  if (!in_bin(element, pipeline)) return;
  gst_element_set_state(element, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline), element);
}

// Everything a swap changes once the pipeline has stopped, kept so that a failure can put it back.
struct SwapScene {
  // Borrowed from the caller of swap_encoder. The old encoder and parser below need references of
  // their own: the bin drops its reference on removal, and restore may have to add them back.
  GstElement* pipeline;
  ElementPtr raw_filter;
  ElementPtr encoded_filter;
  ElementPtr queue;
  ElementPtr old_encoder;
  ElementPtr old_parser;
  CapsPtr old_raw_caps;
  CapsPtr old_encoded_caps;
  ElementPtr new_encoder;
  ElementPtr new_parser;  // null when the parser stays
  std::string old_encoder_name;

  // Puts the old encoder, parser and caps back and starts the pipeline again: a swap that cannot
  // finish must not leave every viewer without video.
  void restore(const std::string& why) {
    // The swap may have failed at any step, so nothing is assumed about which elements are in the
    // pipeline or linked; the steps below work from each such state. The outcome is only logged,
    // and swap_encoder still returns the error that caused the failure.
    desktop_capture_log()->warn("restoring encoder {} after a failed swap: {}", old_encoder_name, why);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    (void)wait_state(pipeline, kPipelineStateWait);
    take_out(pipeline, new_encoder.get());
    take_out(pipeline, new_parser.get());
    // A bin refuses an element that already has a parent, so only the elements that had really
    // been removed are added again.
    if (!in_bin(old_encoder.get(), pipeline)) gst_bin_add(GST_BIN(pipeline), old_encoder.get());
    if (!in_bin(old_parser.get(), pipeline)) gst_bin_add(GST_BIN(pipeline), old_parser.get());
    // An early failure can leave some old links standing, and a linked pad cannot be linked again.
    // Clearing all three gives the link call below the same start each time; unlinking what is not
    // linked does no harm.
    gst_element_unlink(queue.get(), old_encoder.get());
    gst_element_unlink(old_encoder.get(), old_parser.get());
    gst_element_unlink(old_parser.get(), encoded_filter.get());
    // The caps go back first: linking checks the old parser against the filter's caps, which still
    // describe the new codec.
    set_caps(raw_filter.get(), old_raw_caps);
    set_caps(encoded_filter.get(), old_encoded_caps);
    if (!gst_element_link_many(queue.get(), old_encoder.get(), old_parser.get(), encoded_filter.get(),
                               nullptr)) {
      desktop_capture_log()->error("could not restore encoder {}: unable to link it again", old_encoder_name);
      return;
    }
    // Starting the pipeline also starts its children, so the elements added back in the NULL state
    // need no state change of their own.
    auto playing = change_state(pipeline, GST_STATE_PLAYING);
    if (playing) {
      auto settled = wait_state(pipeline, kPipelineStateWait);
      if (settled) {
        desktop_capture_log()->info("encoder {} restored", old_encoder_name);
        return;
      }
      // A start that was accepted but did not settle is folded into the same error, so both cases
      // end in the one log line below.
      playing = std::unexpected(settled.error());
    }
    desktop_capture_log()->error("could not restore encoder {}: {}", old_encoder_name, playing.error());
  }

  // The steps after the pipeline stopped; an error text on the first that fails.
  std::expected<void, std::string> replace(const EncoderKind& kind, std::uint32_t rate) {
    // Both filters get the new caps before anything is linked, because linking checks the new
    // elements against them. The size is taken from the saved caps, while the pixel format is the
    // one the new encoder wants.
    set_caps(raw_filter.get(), make_raw_caps(old_raw_caps.get(), kind.raw_format, rate));
    set_caps(encoded_filter.get(), make_encoded_caps(kind.codec, rate, kind.factory == kOpenh264Factory));
    desktop_capture_log()->info("replacing video_encoder element from {} to {}", old_encoder_name,
                                kind.factory);
    gst_element_unlink(queue.get(), old_encoder.get());
    gst_element_unlink(old_encoder.get(), old_parser.get());
    // A refusal to stop is only a warning; the removal below decides whether the swap can go on.
    if (auto stopped = change_state(old_encoder.get(), GST_STATE_NULL); !stopped) {
      desktop_capture_log()->warn("failed to set old encoder to NULL state: {}", stopped.error());
    }
    (void)wait_state(old_encoder.get(), kElementStateWait);
    // The old encoder has to leave before the new one comes in: a bin does not take two children
    // of one name, and later lookups expect the encoder under kEncoderElementName.
    if (!gst_bin_remove(GST_BIN(pipeline), old_encoder.get())) {
      return std::unexpected(std::string("unable to remove video_encoder from the pipeline"));
    }
    // Set only when the codec needs another parser. Then the link from parser to filter is renewed
    // as well; otherwise that link is left standing throughout.
    if (new_parser) {
      const std::string old_parser_name = factory_name_of(old_parser.get());
      desktop_capture_log()->info("cross-codec swap: replacing parser {} → {}", old_parser_name,
                                  factory_name_of(new_parser.get()));
      gst_element_unlink(old_parser.get(), encoded_filter.get());
      if (auto stopped = change_state(old_parser.get(), GST_STATE_NULL); !stopped) {
        desktop_capture_log()->warn("failed to set old parser to NULL state: {}", stopped.error());
      }
      (void)wait_state(old_parser.get(), kElementStateWait);
      if (!gst_bin_remove(GST_BIN(pipeline), old_parser.get())) {
        return std::unexpected(std::string("unable to remove video_parser from the pipeline"));
      }
      // Elements are added before they are linked, since GStreamer links only elements that share
      // a parent. If just the first is added, restore takes it out again.
      if (!gst_bin_add(GST_BIN(pipeline), new_encoder.get()) ||
          !gst_bin_add(GST_BIN(pipeline), new_parser.get())) {
        return std::unexpected(std::string("unable to add the new encoder and parser to the pipeline"));
      }
      if (!gst_element_link_many(queue.get(), new_encoder.get(), new_parser.get(), encoded_filter.get(),
                                 nullptr)) {
        return std::unexpected(fmt::format("unable to link {} and {} into the pipeline", kind.factory,
                                           factory_name_of(new_parser.get())));
      }
    } else {
      if (!gst_bin_add(GST_BIN(pipeline), new_encoder.get())) {
        return std::unexpected(std::string("unable to add the new encoder to the pipeline"));
      }
      // The chain ends at the old parser because its link to the encoded filter was not cut in
      // this branch.
      if (!gst_element_link_many(queue.get(), new_encoder.get(), old_parser.get(), nullptr)) {
        return std::unexpected(fmt::format("unable to link {} into the pipeline", kind.factory));
      }
    }
    // A new encoder may link well and still fail to start, so this error also leads to restore.
    if (auto resumed = resume_after_reconfiguration(pipeline); !resumed)
      return std::unexpected(resumed.error());
    return {};
  }
};

}  // namespace

// Builds fresh caps rather than editing the old ones and carries over only width and height. Old
// caps of NV12, 1920x1080 at 60/1 with format I420 and rate 30 give I420, 1920x1080 at 30/1.
CapsPtr make_raw_caps(const GstCaps* old_caps, std::string_view format, std::uint32_t rate) {
  // A string_view need not end in a zero byte, which the C call below relies on, so the text is
  // copied.
  const std::string format_text(format);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format_text.c_str(),
                                      "framerate", GST_TYPE_FRACTION, as_gint(rate), 1, nullptr);
  if (old_caps && gst_caps_get_size(old_caps) > 0) {
    const GstStructure* old = gst_caps_get_structure(old_caps, 0);
    GstStructure* fresh = gst_caps_get_structure(caps, 0);
    gint value = 0;
    // Succeeds only for a single fixed integer. A missing field or a range leaves the size open
    // for negotiation.
    if (gst_structure_get_int(old, "width", &value))
      gst_structure_set(fresh, "width", G_TYPE_INT, value, nullptr);
    if (gst_structure_get_int(old, "height", &value))
      gst_structure_set(fresh, "height", G_TYPE_INT, value, nullptr);
  }
  return CapsPtr(caps);
}

// Returns the frame rate the new encoder runs at, which can be lower than before. Errors found
// before the stop leave the running encoder as it was; a failed replace goes through restore first
// and is then returned.
std::expected<std::uint32_t, std::string> swap_encoder(const EncoderConf& conf, GstElement* pipeline,
                                                       const std::vector<EncoderConf>& catalogue) {
  const EncoderKind* kind = encoder_kind(conf);
  if (!kind) return std::unexpected(std::string("encoder should be present"));
  // Checked before the pipeline is touched: an encoder that is not installed cannot start, and trying
  // would stop video for every viewer.
  const bool offered = std::any_of(catalogue.begin(), catalogue.end(), [&](const EncoderConf& entry) {
    // Only the kind of encoder is compared, so a conf with its own bitrate still matches the
    // catalogue's preset.
    return entry.encoder_case() == conf.encoder_case();
  });
  if (!offered)
    return std::unexpected(fmt::format("encoder {} is not available on this machine", kind->factory));

  SwapScene scene{.pipeline = pipeline};
  scene.raw_filter = find_element(pipeline, kRawCapsfilterName);
  if (!scene.raw_filter) return std::unexpected(std::string("could not find video_capsfilter element"));
  scene.encoded_filter = find_element(pipeline, kEncodedCapsfilterName);
  if (!scene.encoded_filter) return std::unexpected(std::string("could not find video_capsfilter2 element"));
  scene.old_encoder = find_element(pipeline, kEncoderElementName);
  if (!scene.old_encoder) return std::unexpected(std::string("could not find video_encoder element"));
  if (!gst_element_get_factory(scene.old_encoder.get())) {
    return std::unexpected(std::string("unable to find video_encoder in factory"));
  }
  scene.old_encoder_name = factory_name_of(scene.old_encoder.get());
  scene.queue = find_element(pipeline, kQueueName);
  if (!scene.queue) return std::unexpected(std::string("could not find video_queue element"));
  scene.old_parser = find_element(pipeline, kParserElementName);
  if (!scene.old_parser) return std::unexpected(std::string("could not find video_parser element"));
  GstElementFactory* parser_kind = gst_element_get_factory(scene.old_parser.get());
  // A swap within one codec keeps the parser, and a change of codec replaces it. A parser whose
  // factory cannot be read counts as different.
  const bool replace_parser = !parser_kind || gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(parser_kind)) !=
                                                  parser_factory(kind->codec);

  // The new elements exist before the running ones are touched.
  auto encoder = make_encoder_element(conf, conf.bitrate());
  if (!encoder) return std::unexpected(encoder.error().text());
  scene.new_encoder = std::move(*encoder);
  if (replace_parser) {
    auto parser = make_parser_element(kind->codec);
    if (!parser) return std::unexpected(parser.error().text());
    scene.new_parser = std::move(*parser);
  }

  // Both caps must be read before replace overwrites them, as they are what restore puts back.
  scene.old_raw_caps = caps_of(scene.raw_filter.get());
  scene.old_encoded_caps = caps_of(scene.encoded_filter.get());
  const std::uint32_t current =
      reduced_rate(first_structure(scene.old_raw_caps), "framerate").value_or(kind->default_frame_rate);
  // A swap can lower the rate but not raise it: 60 under a ceiling of 30 becomes 30, while 30
  // under a ceiling of 60 stays 30. Only when the old caps give no rate does the encoder's default
  // stand in for the current one.
  const std::uint32_t applied = std::min(current, kind->frame_rate_ceiling);

  desktop_capture_log()->info("pausing pipeline for encoder reconfiguration");
  // Last point at which giving up costs nothing: the lookups and the creation of elements, which
  // can fail, are all done above.
  if (auto paused = stop_for_reconfiguration(pipeline); !paused) return std::unexpected(paused.error());

  if (auto replaced = scene.replace(*kind, applied); !replaced) {
    scene.restore(replaced.error());
    return std::unexpected(replaced.error());
  }
  // Recorded only after success, so a restored encoder keeps its old record. The rate stored is
  // the encoder's default and not the applied one, because set_capture_framerate measures later
  // requests against what the encoder can sustain.
  record_active_encoder(kind->codec, kind->factory == kOpenh264Factory, kind->default_frame_rate,
                        kind->factory);
  desktop_capture_log()->info("encoder now running at {}fps", applied);
  return applied;
}

// Sets the target rate on the running encoder and, if asked, its limit on bursts. Property name,
// type and unit depend on the factory, so a new encoder must be checked against both chains below.
// Failures are only logged.
void set_encoder_bitrate(GstElement* pipeline, std::uint32_t target_kbps, std::uint32_t peak_kbps,
                         bool update_peak) {
  const ElementPtr encoder = find_element(pipeline, kEncoderElementName);
  if (!encoder) {
    desktop_capture_log()->warn("could not find video_encoder element for bitrate update");
    return;
  }
  const std::string name = factory_name_of(encoder.get());
  bool accepted = false;
  if (name == kOpenh264Factory) {
    // This element counts in bits per second: 4,000 kbps goes in as 4,000,000.
    accepted = set_uint_property(encoder.get(), "bitrate", kbps_to_bps_saturating(target_kbps));
  } else if (name == "vp9enc") {
    accepted = set_int_property(encoder.get(), "target-bitrate", kbps_to_vp9_target_bitrate(target_kbps));
  } else if (name == "av1enc") {
    // Same property name as vp9enc, but unsigned and in kbps, so the two branches cannot be
    // merged.
    accepted = set_uint_property(encoder.get(), "target-bitrate", target_kbps);
  } else {
    accepted = set_uint_property(encoder.get(), "bitrate", target_kbps);
  }

  // For a peak of 6,000 kbps the buffer is 6,000 times 100 over 1,000, or 600 kbit. A peak below
  // 10 kbps would divide down to 0 and is raised to 1.
  if (update_peak) {
    // 100 ms at the peak rate, in kbit: the coded picture buffer that bounds a burst.
    const std::uint32_t buffer_kbit = std::max<std::uint32_t>(1, saturating_mul(peak_kbps, 100) / 1000);
    bool pinned = true;
    if (name == "nvautogpuh264enc") {
      pinned = set_uint_property(encoder.get(), "vbv-buffer-size", buffer_kbit);
    } else if (name == "vah264enc" || name == "vah264lpenc") {
      pinned = set_uint_property(encoder.get(), "cpb-size", buffer_kbit);
    } else if (name == "mfh264enc") {
      // Here the limit is the peak rate itself and not a buffer size, in kbps for this element and
      // in bits per second for openh264.
      pinned = set_uint_property(encoder.get(), "max-bitrate", peak_kbps);
    } else if (name == kOpenh264Factory) {
      pinned = set_uint_property(encoder.get(), "max-bitrate", kbps_to_bps_saturating(peak_kbps));
    }
    if (pinned) desktop_capture_log()->info("encoder {} peak pinned at {} kbps", name, peak_kbps);
  }

  if (!accepted) {
    desktop_capture_log()->error("encoder {} did not accept {} kbps; it stays where it was", name,
                                 target_kbps);
  } else {
    desktop_capture_log()->info("encoder {} bitrate → {} kbps", name, target_kbps);
  }
}

void force_keyframe(GstElement* pipeline) {
  const ElementPtr encoder = find_element(pipeline, kEncoderElementName);
  if (!encoder) {
    desktop_capture_log()->warn("could not find video_encoder element for keyframe request");
    return;
  }
  GstPad* sink = gst_element_get_static_pad(encoder.get(), "sink");
  if (!sink) {
    desktop_capture_log()->warn("could not get encoder sink pad for keyframe request");
    return;
  }
  // all-headers asks for the stream headers to be sent again with the keyframe, so that a viewer
  // who has just joined can start decoding there.
  GstEvent* event = gst_event_new_custom(
      GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                     "count", G_TYPE_UINT, 0U, nullptr));
  const bool sent = gst_pad_send_event(sink, event);
  // The pad lookup returned a reference, which is released here before either path leaves the
  // function.
  gst_object_unref(sink);
  if (sent) {
    desktop_capture_log()->info("force keyframe event sent to encoder sink pad");
    // The screen source gives frames as the screen changes: on a still screen the keyframe would
    // wait for the next one, so a frame is asked for now.
    request_source_frame(pipeline);
    return;
  }
  // A new event is needed because gst_pad_send_event takes ownership of the first one even when it
  // fails.
  GstEvent* fallback = gst_event_new_custom(
      GST_EVENT_CUSTOM_DOWNSTREAM,
      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
  if (gst_element_send_event(encoder.get(), fallback)) {
    desktop_capture_log()->info("force keyframe event sent to encoder element");
  } else {
    desktop_capture_log()->warn("failed to send force keyframe event");
  }
}

void request_source_frame(GstElement* pipeline) {
  const ElementPtr source = find_element(pipeline, kSourceName);
  platform::request_screen_frame(source.get());
}

// Puts the new rate into the caps of both filters without stopping the pipeline. Unlike a swap, it
// does not clamp: a rate above what the encoder sustains is only warned about.
std::expected<void, std::string> set_capture_framerate(GstElement* pipeline, std::uint32_t rate) {
  const ActiveEncoder& active = active_encoder();
  std::uint32_t sustainable = active.frame_rate();
  std::optional<std::vector<EncoderConf>> catalogue;
  const auto first_entry = [&]() -> const EncoderConf* {
    // Listing the encoders creates a registry, so it happens only if the record leaves a gap, and
    // at most once per call. The pointers returned stay valid because the list is not changed
    // afterwards.
    if (!catalogue) catalogue = encoder_candidates();
    return catalogue->empty() ? nullptr : &catalogue->front();
  };
  // Zero means no encoder has been recorded. The best candidate's default is used then, or 30 if
  // there is none.
  if (sustainable == 0) {
    const EncoderConf* first = first_entry();
    sustainable = first ? default_frame_rate(*first) : 30;
  }
  if (rate > sustainable) {
    desktop_capture_log()->warn(
        "{}fps requested, above the {}fps this encoder is measured to sustain — honouring it; expect "
        "dropped frames",
        rate, sustainable);
  }

  const ElementPtr raw_filter = find_element(pipeline, kRawCapsfilterName);
  if (!raw_filter) return std::unexpected(std::string("could not find video_capsfilter element"));
  const CapsPtr old_caps = caps_of(raw_filter.get());
  const GstStructure* old = first_structure(old_caps);
  if (!old) return std::unexpected(std::string("video_capsfilter has no caps structure"));
  // The text belongs to old_caps, which stays alive until the new caps are built. It is null when
  // the format is missing or not a single string, and I420 is used then.
  const char* format = gst_structure_get_string(old, "format");
  set_caps(raw_filter.get(), make_raw_caps(old_caps.get(), format ? format : "I420", rate));

  const ElementPtr encoded_filter = find_element(pipeline, kEncodedCapsfilterName);
  if (!encoded_filter) return std::unexpected(std::string("could not find video_capsfilter2 element"));
  Codec codec = active.codec();
  if (codec == ActiveEncoder::kNoCodec) {
    const EncoderConf* first = first_entry();
    codec = first ? first->codec() : kCodecH264;
  }
  // Relies on the codec values running in sequence from kCodecH264 to kCodecVp9; a value outside
  // that range is treated as H.264.
  if (codec < kCodecH264 || codec > kCodecVp9) codec = kCodecH264;
  bool openh264 = true;
  switch (active.profile_marker()) {
    case ActiveEncoder::kConstrainedBaseline:
      openh264 = true;
      break;
    case ActiveEncoder::kMainProfile:
      openh264 = false;
      break;
    // No usable marker, so the best candidate decides. With no candidates openh264 is assumed, the
    // same choice active_encoder_name makes.
    default: {
      const EncoderConf* first = first_entry();
      openh264 = !first || encoder_name(*first) == kOpenh264Factory;
    }
  }
  // Must carry the same rate as the raw filter: an encoder passes its input rate on, and caps that
  // disagree would not negotiate.
  set_caps(encoded_filter.get(), make_encoded_caps(codec, rate, openh264));
  desktop_capture_log()->info("updated capsfilter framerate to {}fps", rate);
  return {};
}

}  // namespace velkor::server
