#pragma once

// The peer connection of one viewer on GStreamer's webrtcbin: one pipeline per viewer with an appsrc
// and payloader per sending track, the host answering the viewer's offer, ICE on the configured port
// and addresses, the viewer's RTCP routed to the tracks and transport-wide feedback handed to the
// bandwidth estimator. Events go to `events` one at a time, in webrtcbin's order, on `executor`.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "server/webrtc/webrtc.h"

namespace velkor::server::webrtc {

// Fails when the video codec has no payloader here (AV1) or webrtcbin cannot be set up as asked.
// GStreamer must be initialised. `blocking` stops the pipeline at close and must outlive the peer;
// `clock` bounds the wait for that stop.
std::expected<std::shared_ptr<PeerConnection>, ConnectionError> create_webrtcbin_peer(
    const PeerConnectionSetup& setup, std::shared_ptr<PeerConnectionEvents> events,
    boost::asio::any_io_executor executor, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock);

}  // namespace velkor::server::webrtc
