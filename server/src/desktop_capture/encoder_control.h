#pragma once

// Live control of the running video pipeline's encoder, without rebuilding the pipeline: swapping
// the encoder (and the parser when the codec changes), steering its bit rate and peak, asking it for
// a keyframe and changing the frame rate of both capsfilters. The capture task calls these between
// two commands, on the blocking pool; they find the elements by name.

#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/desktop_capture/encoder_catalogue.h"
#include "server/desktop_capture/encoder_elements.h"

namespace velkor::server {

inline constexpr std::string_view kRawCapsfilterName = "video_capsfilter";
inline constexpr std::string_view kEncodedCapsfilterName = "video_capsfilter2";
inline constexpr std::string_view kQueueName = "video_queue";
inline constexpr std::string_view kSourceName = "video_source";
inline constexpr std::string_view kGateName = "viewer_gate";
inline constexpr std::string_view kSinkName = "video_sink";

// "video/x-raw" with `format`, framerate rate/1, and the width and height of the old caps' first
// structure when it has them as integers.
CapsPtr make_raw_caps(const GstCaps* old_caps, std::string_view format, std::uint32_t rate);

// Replaces the encoder with the one `conf` describes. A kind that is not in `catalogue` (not
// installed here) is refused before anything is touched, and the new encoder (and parser, across
// codecs) is made before the pipeline stops; a failure after that puts the old encoder, parser and
// caps back and the pipeline in PLAYING again. Answers the frame rate applied: the current rate, at
// most the new kind's ceiling.
std::expected<std::uint32_t, std::string> swap_encoder(const EncoderConf& conf, GstElement* pipeline,
                                                       const std::vector<EncoderConf>& catalogue);

// Writes the target bit rate (and, when `update_peak`, the peak) in the running encoder's units.
// Reports by log lines only.
void set_encoder_bitrate(GstElement* pipeline, std::uint32_t target_kbps, std::uint32_t peak_kbps,
                         bool update_peak);

// Asks the encoder for a keyframe with all headers, and the screen source for the frame it is made
// of. Reports by log lines only.
void force_keyframe(GstElement* pipeline);

// Asks the pipeline's screen source for a frame now, where its source gives frames on demand.
void request_source_frame(GstElement* pipeline);

// Writes the rate into both capsfilters; the caller stops the pipeline around it.
std::expected<void, std::string> set_capture_framerate(GstElement* pipeline, std::uint32_t rate);

}  // namespace velkor::server
