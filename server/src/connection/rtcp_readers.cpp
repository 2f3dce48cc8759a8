#include "connection/rtcp_readers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "connection/viewer_commands.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "server_log.h"

namespace velkor::server {

namespace {

namespace branch = runtime::branch;

// Loss below this lets the loss-based estimate grow, above kHighLoss shrinks it; in between it holds.
constexpr double kLowLoss = 0.02;
constexpr double kHighLoss = 0.1;
constexpr double kLossGrowth = 1.05;

// A duration the way the teardown line shows it: "15s", "1.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  const auto ns = static_cast<double>(d.count());
  if (d >= 1s) return fmt::format("{}s", ns / 1e9);
  if (d >= 1ms) return fmt::format("{}ms", ns / 1e6);
  if (d >= 1us) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

// The viewer went silent: let go of its input, end the connection and have signaling close it.
boost::asio::awaitable<void> tear_down(VideoRtcpReader& reader) {
  connection_log()->warn("no RTCP feedback from viewer for {}, tearing down connection for session {}",
                         duration_text(reader.feedback_timeout), reader.session_id);
  if (reader.input_allowed) {
    auto release = release_all_input();
    auto released = co_await reader.input_commands.send(std::move(release));
    if (!released) connection_log()->debug("input capture already gone, nothing to release: channel closed");
  }
  reader.cancel.cancel();
  auto offered = reader.signals.try_send(close_signal());
  if (!offered) {
    const bool full = offered.error().kind == runtime::TrySendError<ClientSignal>::Kind::kFull;
    connection_log()->debug("connection channel already closed: {}",
                            full ? "no available capacity" : "channel closed");
  }
}

boost::asio::awaitable<void> handle_batch(VideoRtcpReader& reader, const webrtc::RtcpBatch& batch,
                                          bool& remb_logged) {
  bool rr_seen = false;
  std::uint8_t worst_fraction_lost = 0;
  bool pli = false;
  bool fir = false;
  for (const auto& packet : batch) {
    if (const auto* report = std::get_if<webrtc::rtcp::ReceiverReport>(&packet)) {
      for (const auto& block : report->blocks) {
        worst_fraction_lost =
            rr_seen ? std::max(worst_fraction_lost, block.fraction_lost) : block.fraction_lost;
        rr_seen = true;
        connection_log()->debug("RTCP RR: fraction_lost={}, total_lost={}", block.fraction_lost,
                                block.total_lost);
      }
    } else if (std::holds_alternative<webrtc::rtcp::TransportFeedback>(packet)) {
      co_await reader.controller.quality_tick(reader.clock->now());
    } else if (const auto* remb = std::get_if<webrtc::rtcp::Remb>(&packet)) {
      // Viewers send these continuously: one line per connection.
      if (!remb_logged) {
        remb_logged = true;
        connection_log()->info("RTCP REMB received ({:.2f} Mbps) — ignored, send-side BWE is in control",
                               static_cast<double>(remb->bitrate_bps) / 1'000'000.0);
      }
    } else if (std::holds_alternative<webrtc::rtcp::Pli>(packet)) {
      pli = true;
      connection_log()->info("RTCP PLI received - client requesting keyframe");
    } else if (std::holds_alternative<webrtc::rtcp::Fir>(packet)) {
      fir = true;
      connection_log()->info("RTCP FIR received - client requesting full intra frame");
    }
  }
  if (pli || fir) co_await reader.controller.request_keyframe(pli, fir);
  if (rr_seen) {
    update_loss_estimate(*reader.controller.bwe().lock(), worst_fraction_lost);
    co_await reader.controller.quality_tick(reader.clock->now());
  }
}

// Batches read ahead of the reader: one, so the reader's pace still holds the reading back.
constexpr std::size_t kReadAhead = 1;

// Reads the track's RTCP in a task of its own, so that the reader can wait for it beside its other
// sources without giving up a batch it has taken.
boost::asio::awaitable<void> forward_rtcp(std::shared_ptr<webrtc::LocalTrack> track,
                                          runtime::Sender<webrtc::RtcpBatch> batches) {
  while (auto batch = co_await track->read_rtcp()) {
    if (!co_await batches.send(std::move(*batch))) co_return;
  }
}

// The track's RTCP as a channel that ends when the RTCP does; the reading stops when the channel's
// receiver goes.
class RtcpFeed {
 public:
  RtcpFeed(const boost::asio::any_io_executor& executor, std::shared_ptr<webrtc::LocalTrack> track)
      : RtcpFeed(executor, std::move(track), runtime::make_channel<webrtc::RtcpBatch>(kReadAhead)) {}
  RtcpFeed(const RtcpFeed&) = delete;
  RtcpFeed& operator=(const RtcpFeed&) = delete;
  ~RtcpFeed() {
    batches_.close();
    forwarder_.abort();
  }

  runtime::Receiver<webrtc::RtcpBatch>& batches() { return batches_; }

 private:
  RtcpFeed(const boost::asio::any_io_executor& executor, std::shared_ptr<webrtc::LocalTrack> track,
           std::pair<runtime::Sender<webrtc::RtcpBatch>, runtime::Receiver<webrtc::RtcpBatch>> channel)
      : batches_(std::move(channel.second)),
        forwarder_(runtime::spawn(executor, forward_rtcp(std::move(track), std::move(channel.first)))) {}

  runtime::Receiver<webrtc::RtcpBatch> batches_;
  runtime::JoinHandle<void> forwarder_;
};

}  // namespace

void update_loss_estimate(BweState& bwe, std::uint8_t fraction_lost) {
  // Receiver reports give the fraction in 256ths; dividing by 255 lets the largest value mean all lost.
  const double loss = fraction_lost / 255.0;
  double estimate = bwe.loss_estimate_bps;
  if (loss < kLowLoss) {
    estimate = std::fmin(estimate * kLossGrowth, bwe.growth_cap(estimate));
  } else if (loss > kHighLoss) {
    estimate *= 1.0 - 0.5 * loss;
  }
  bwe.loss_estimate_bps = std::fmax(estimate, kMinEstimateBps);
}

boost::asio::awaitable<void> read_video_rtcp(VideoRtcpReader reader) {
  // Counted from the start too, so that a viewer that never connects does not keep its connection.
  auto deadline = reader.clock->deadline_after(reader.feedback_timeout);
  bool remb_logged = false;
  RtcpFeed feed(co_await boost::asio::this_coro::executor, reader.track);
  while (true) {
    bool cancelled = false;
    bool silent = false;
    std::optional<std::optional<webrtc::RtcpBatch>> batch;
    std::optional<std::optional<QualityReset>> notice;
    auto on_cancel = [&cancelled] { cancelled = true; };
    auto on_batch = [&batch](std::optional<webrtc::RtcpBatch> next) { batch.emplace(std::move(next)); };
    auto on_notice = [&notice](std::optional<QualityReset> next) { notice.emplace(std::move(next)); };
    auto on_silence = [&silent] { silent = true; };
    runtime::Select select;
    select.on(branch::cancelled(reader.cancel), on_cancel)
        .on(branch::recv(feed.batches()), on_batch)
        .on(branch::recv(reader.notices), on_notice)
        .on(branch::deadline(*reader.clock, deadline), on_silence);
    co_await select.run();

    if (cancelled) break;
    if (batch) {
      if (!*batch) break;
      deadline = reader.clock->deadline_after(reader.feedback_timeout);
      co_await handle_batch(reader, **batch, remb_logged);
    } else if (notice) {
      if (!*notice) break;
      co_await reader.controller.reset(**notice);
    } else if (silent) {
      co_await tear_down(reader);
      break;
    }
  }
  connection_log()->info("Video RTCP reader task exiting");
}

boost::asio::awaitable<void> read_audio_rtcp(runtime::CancellationToken cancel,
                                             std::shared_ptr<webrtc::LocalTrack> track) {
  RtcpFeed feed(co_await boost::asio::this_coro::executor, std::move(track));
  while (true) {
    bool cancelled = false;
    std::optional<std::optional<webrtc::RtcpBatch>> batch;
    auto on_cancel = [&cancelled] { cancelled = true; };
    auto on_batch = [&batch](std::optional<webrtc::RtcpBatch> next) { batch.emplace(std::move(next)); };
    runtime::Select select;
    select.on(branch::cancelled(cancel), on_cancel).on(branch::recv(feed.batches()), on_batch);
    co_await select.run();
    if (cancelled || !batch || !*batch) break;
  }
  connection_log()->info("Audio RTCP reader task exiting");
}

}  // namespace velkor::server
