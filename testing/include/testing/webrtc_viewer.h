#pragma once

// A WebRTC viewer for the connection tests, on webrtcbin: it offers to receive video and audio with
// the transport-wide congestion-control extension and retransmission, opens its input data channel
// ("inputs" unless named otherwise), decodes what arrives and keeps what the host sends on the channels it
// opens. Like a browser it tells the host of its reception once a second, while it sends feedback too.
// Signaling is the test's: it relays the offer, the answer and the candidates in-process. GStreamer
// must be initialised; the calls block the calling thread (never call them on a runtime worker).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

struct ViewerCandidate {
  std::uint32_t mline = 0;
  std::string candidate;
};

// What the viewer's jitter buffers counted of the incoming RTP, all streams together.
struct ViewerRtpStats {
  std::uint64_t pushed = 0;        // packets passed on in order
  std::uint64_t lost = 0;          // packets given up on
  std::uint64_t rtx_requests = 0;  // retransmissions asked for (NACK)
  std::uint64_t rtx_repaired = 0;  // packets that came back by retransmission in time
};

struct WebrtcViewerOptions {
  // "H264" or "VP9".
  std::string video_codec = "H264";
  // The addresses the viewer's ICE gathers on; libnice skips loopback unless it is named.
  std::vector<std::string> local_addresses{"127.0.0.1"};
  // The label of the channel the viewer opens for its input.
  std::string input_label = "inputs";
  // How long the jitter buffers wait for a late or repaired packet (webrtcbin's own default).
  unsigned latency_ms = 200;
  // How many of the top rows of each decoded picture's plane 0 (luma) the viewer keeps, the last
  // picture's only; none by default.
  std::size_t kept_luma_rows = 0;
  // The largest message the viewer announces it takes; webrtcbin sends no larger one either (Chromium's).
  std::size_t max_message_size = 262144;
};

// The top rows of plane 0 of the last decoded picture.
struct DecodedLuma {
  std::size_t width = 0;   // samples per row in the picture
  std::size_t stride = 0;  // bytes from one row to the next in `rows`
  std::size_t row_count = 0;
  std::vector<std::uint8_t> rows;
};

class WebrtcViewer {
 public:
  explicit WebrtcViewer(WebrtcViewerOptions options = {});
  WebrtcViewer(const WebrtcViewer&) = delete;
  WebrtcViewer& operator=(const WebrtcViewer&) = delete;
  ~WebrtcViewer();

  // Makes the offer, sets it as the local description and answers its SDP text.
  std::expected<std::string, std::string> offer();
  std::expected<void, std::string> accept_answer(const std::string& sdp);
  void add_remote_candidate(std::uint32_t mline, const std::string& candidate);
  // The local candidates gathered since the last call.
  std::vector<ViewerCandidate> take_local_candidates();

  // Sends bytes on the input channel; fails until that channel is open.
  std::expected<void, std::string> send_input(std::span<const std::uint8_t> bytes);
  bool inputs_open() const;
  // Asks the host for a keyframe with a picture loss indication.
  void request_keyframe();

  std::size_t decoded_video_frames() const;
  // Nothing before the first decoded picture, or when the options keep no rows.
  std::optional<DecodedLuma> last_luma() const;
  std::optional<std::pair<int, int>> video_size() const;
  std::size_t decoded_audio_buffers() const;
  // The labels of the channels the host opened, in order, and the messages that came on one.
  std::vector<std::string> host_channels() const;
  std::vector<std::vector<std::uint8_t>> host_messages(const std::string& label) const;
  std::string ice_connection_state() const;
  ViewerRtpStats rtp_stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velkor::testing
