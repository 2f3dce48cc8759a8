#pragma once

// The two RTCP readers of a viewer connection. The video reader feeds receiver-report loss into the
// estimator, runs the quality controller on feedback, passes picture-loss requests on as keyframe
// requests, restarts the controller after an encoder change and ends the connection when the viewer
// goes silent. The audio reader drains the audio track's RTCP.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "server/congestion/quality_controller.h"
#include "server/congestion/shared_bwe.h"
#include "server/connection/viewer_connection.h"
#include "server/input_capture/input_injection.h"
#include "server/session_shared/session_signals.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server {

struct VideoRtcpReader {
  std::string session_id;
  QualityController controller;
  std::chrono::nanoseconds feedback_timeout = kViewerFeedbackTimeout;
  runtime::CancellationToken cancel;
  std::shared_ptr<webrtc::LocalTrack> track;
  runtime::Receiver<QualityReset> notices;
  runtime::Sender<InputCommand> input_commands;
  runtime::Sender<ClientSignal> signals;
  bool input_allowed = false;
  std::shared_ptr<runtime::Clock> clock;
};

// Runs until the token is cancelled, the track's RTCP ends, the notice channel closes or the viewer
// has sent no RTCP for the feedback timeout (counted from the start, then from each batch).
boost::asio::awaitable<void> read_video_rtcp(VideoRtcpReader reader);

// Discards the audio track's RTCP until the token is cancelled or the RTCP ends.
boost::asio::awaitable<void> read_audio_rtcp(runtime::CancellationToken cancel,
                                             std::shared_ptr<webrtc::LocalTrack> track);

// Applies a receiver report's fraction lost (of 256) to the loss-based estimate.
void update_loss_estimate(BweState& bwe, std::uint8_t fraction_lost);

}  // namespace velkor::server
