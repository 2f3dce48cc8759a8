// A viewer's encoder settings. One capture pipeline and one encoder serve every viewer, so a change
// is admitted only while no other change runs and no session is being admitted or started (the hub's
// encoder gate), and a codec switch only while the requester's session is the only one. An admitted
// change is recorded in the screen state at once and carried out by a task of its own, which has
// capture apply it, tells every connection's quality controller, and puts the screen state back when
// the change did not take.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "display_handler/display_handler.h"
#include "nats_signaling/session_message_steps.h"
#include "runtime/spawn.h"
#include "server/desktop_capture/encoder_catalogue.h"
#include "server/display_state/display_state_shared.h"
#include "server/nats_signaling/session_messages.h"
#include "server/request_plane/request_listener.h"

namespace velkor::server {

namespace {

std::shared_ptr<spdlog::logger> encoder_change_log() {
  return common::logger(kNatsSignalingLogTarget);
}

constexpr std::string_view kEncoderGateHeldText =
    "another viewer is joining or changing the encoder; try again";
constexpr std::string_view kEncoderNotAppliedText = "the encoder change did not apply";

bool known_codec(Codec codec) {
  return codec == kCodecH264 || codec == kCodecAv1 || codec == kCodecVp9;
}

// The codec capture runs: the published one, else the catalogue's first; H.264 for anything else.
Codec running_codec(const std::vector<EncoderConf>& candidates) {
  const Codec published = active_encoder().codec();
  if (published != ActiveEncoder::kNoCodec) return known_codec(published) ? published : kCodecH264;
  if (!candidates.empty() && known_codec(candidates.front().codec())) return candidates.front().codec();
  return kCodecH264;
}

// An unset codec means H.264.
Codec compared_codec(Codec codec) {
  return codec == 0 ? kCodecH264 : codec;
}

std::uint32_t candidate_index_of(const std::vector<EncoderConf>& candidates, std::string_view element) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (encoder_name(candidates[i]) == element) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

std::int32_t frame_rate_cap(const EncoderConf& conf) {
  const EncoderKind* kind = encoder_kind(conf);
  return static_cast<std::int32_t>(kind ? kind->frame_rate_ceiling : kUnknownEncoderFrameRate);
}

std::uint64_t capture_pixels(const desktop::CaptureGeometry& geometry) {
  const auto width = static_cast<std::uint64_t>(std::max(geometry.capture_width, 0));
  const auto height = static_cast<std::uint64_t>(std::max(geometry.capture_height, 0));
  return width * height;
}

void publish_encoder_change_refusal(std::string_view text, bool codec_change_refused,
                                    const SignalingPublisher& publisher,
                                    const std::optional<std::string>& reply) {
  if (!reply) return;
  session::v1::ConfigureScreenReply refusal;
  refusal.set_error(std::string(text));
  refusal.set_codec_change_refused(codec_change_refused);
  publish_session_message_reply(publisher.client, *reply, refusal,
                                "failed to publish the encoder change refusal: {}");
}

// Everything the change's task is given.
struct EncoderChangeJob {
  SignalingPublisher publisher;
  session::v1::ConfigureScreen request;
  std::vector<runtime::Sender<QualityReset>> notices;
  std::string element;
  std::uint64_t pixels = 0;  // capture width x height
  std::uint32_t bitrate = 0;
  std::uint32_t old_encoder_index = 0;
  Codec old_codec = remote_desktop::v1::CODEC_UNSPECIFIED;
  std::uint32_t old_rate = 0;
  std::int32_t new_rate = 0;
  bool codec_changes = false;
  std::optional<runtime::AsyncRwLock::Guard> gate;
  std::optional<std::string> reply;
};

QualityReset encoder_notice(const EncoderChangeJob& job, std::uint32_t rate) {
  QualityReset notice;
  notice.encoder = job.element;
  notice.pixel_rate = job.pixels * rate;
  notice.bitrate = job.bitrate;
  return notice;
}

session::v1::ConfigureScreenReply encoder_change_reply(const EncoderChangeJob& job,
                                                       const std::optional<std::string>& failure,
                                                       std::uint32_t rate) {
  session::v1::ConfigureScreenReply reply;
  if (failure) {
    reply.set_error(*failure);
  } else {
    reply.set_codec_changed(job.codec_changes);
    reply.set_framerate(rate);
  }
  return reply;
}

// Capture's answer to the change, waiting kConfigureAckWait from now unless capture has begun to
// apply it by then.
boost::asio::awaitable<std::expected<ConfigureApplied, std::string>> await_encoder_ack(
    SessionHub& hub, runtime::OneshotReceiver<ConfigureAck>& acked, ConfigureClaim& claim) {
  const auto deadline = hub.clock->deadline_after(kConfigureAckWait);
  CaptureAckOutcome outcome = co_await await_capture_ack(*hub.clock, deadline, acked);
  if (outcome.kind == CaptureAckOutcome::Kind::kTimedOut) {
    if (claim.try_abandon()) co_return std::unexpected(std::string("pipeline reconfiguration timed out"));
    encoder_change_log()->warn("capture is still applying an encoder change after {}", "10s");
    auto received = co_await acked.recv();
    outcome.kind = received ? CaptureAckOutcome::Kind::kAcknowledged : CaptureAckOutcome::Kind::kDropped;
    if (received) outcome.ack.emplace(std::move(*received));
  }
  if (outcome.kind == CaptureAckOutcome::Kind::kDropped) {
    co_return std::unexpected(std::string("desktop capture dropped ack channel"));
  }
  if (!*outcome.ack) co_return std::unexpected(outcome.ack->error().text());
  co_return **outcome.ack;
}

boost::asio::awaitable<void> run_encoder_change(std::shared_ptr<SessionHub> hub, EncoderChangeJob job) {
  // A local, so that a frame destroyed while it waits (the run time stopping) lets go of the gate
  // before it lets go of the hub that holds the gate.
  std::optional<runtime::AsyncRwLock::Guard> gate = std::move(job.gate);
  auto claim = std::make_shared<ConfigureClaim>();
  auto ack = runtime::make_oneshot<ConfigureAck>();
  DesktopCaptureMsg command = configure_capture_command(job.request, std::move(ack.first), claim);
  std::optional<std::string> failure;
  std::optional<ConfigureApplied> applied;
  runtime::Sender<DesktopCaptureMsg> commands = hub->capture.desktop_commands;
  if (!co_await commands.send(std::move(command))) {
    failure = "desktop capture is not running";
  } else {
    auto answered = co_await await_encoder_ack(*hub, ack.second, *claim);
    if (!answered) {
      failure = std::move(answered.error());
    } else if (active_encoder_name() != job.element) {
      // Capture acknowledges a change it could not make; the running encoder tells.
      failure = std::string(kEncoderNotAppliedText);
    } else {
      applied = *answered;
    }
  }

  auto rate = static_cast<std::uint32_t>(std::max(job.new_rate, 0));
  if (failure) {
    encoder_change_log()->error("encoder change failed: {}", *failure);
    auto screen = co_await hub->screen_state->lock();
    screen->encoder_index = job.old_encoder_index;
    screen->codec = job.old_codec;
    if (screen->rate == static_cast<std::uint32_t>(job.new_rate)) screen->rate = job.old_rate;
  } else {
    if (applied->frame_rate) {
      // Capture reports the rate it runs at; it is the one kept unless another request changed it.
      rate = *applied->frame_rate;
      auto screen = co_await hub->screen_state->lock();
      if (screen->rate == static_cast<std::uint32_t>(job.new_rate)) screen->rate = rate;
    }
    for (auto& notices : job.notices) {
      QualityReset notice = encoder_notice(job, rate);
      if (!co_await notices.send(std::move(notice))) {
        encoder_change_log()->error("failed to reset quality controller for encoder change: {}",
                                    "channel closed");
      }
    }
  }
  gate.reset();
  co_await current_display_state(*hub->display_state);
  if (job.reply) {
    const session::v1::ConfigureScreenReply answer = encoder_change_reply(job, failure, rate);
    publish_session_message_reply(job.publisher.client, *job.reply, answer,
                                  "failed to send ConfigureScreenReply: {}");
  }
}

// Why a change is refused whatever the gate and the other viewers: its `codec` names another codec
// than its encoder makes, or its encoder is not one this machine offers (a missing element, parser
// or RTP payloader would stop video for everyone, or send what no connection can carry).
std::optional<std::string> refusal_before_admission(const EncoderConf& conf,
                                                    const std::vector<EncoderConf>& candidates) {
  const EncoderKind* kind = encoder_kind(conf);
  if (kind != nullptr && compared_codec(conf.codec()) != kind->codec) {
    return fmt::format("the requested codec {} is not the codec of {}", conf.codec(), kind->factory);
  }
  const bool offered =
      kind != nullptr && std::any_of(candidates.begin(), candidates.end(), [&](const EncoderConf& entry) {
        return entry.encoder_case() == conf.encoder_case();
      });
  if (!offered) return std::string(kEncoderNotAppliedText);
  return std::nullopt;
}

session::v1::ConfigureScreen encoder_request(const std::string& session_id, const EncoderConf& conf) {
  session::v1::ConfigureScreen request;
  request.set_session_id(session_id);
  *request.mutable_encoder_conf() = conf;
  return request;
}

}  // namespace

boost::asio::awaitable<void> handle_encoder_change(std::shared_ptr<SessionHub> hub,
                                                   SignalingPublisher publisher, std::string session_id,
                                                   EncoderConf conf, std::optional<std::string> reply) {
  const std::vector<EncoderConf> candidates = encoder_candidates();
  // Capture runs the encoder the message names, so that encoder's codec is the one every viewer would
  // receive; the `codec` field only has to agree with it.
  const EncoderKind* kind = encoder_kind(conf);
  const Codec requested_codec = kind != nullptr ? kind->codec : compared_codec(conf.codec());
  const bool codec_changes = running_codec(candidates) != requested_codec;
  if (std::optional<std::string> refusal = refusal_before_admission(conf, candidates)) {
    encoder_change_log()->warn("refusing the encoder change of session {}: {}", session_id, *refusal);
    publish_encoder_change_refusal(*refusal, codec_changes, publisher, reply);
    co_return;
  }
  std::optional<runtime::AsyncRwLock::Guard> gate = hub->try_begin_encoder_change();
  if (!gate) {
    publish_encoder_change_refusal(kEncoderGateHeldText, codec_changes, publisher, reply);
    co_return;
  }

  EncoderChangeJob job;
  job.element = std::string(encoder_name(conf));
  job.bitrate = conf.bitrate();
  job.codec_changes = codec_changes;
  const std::uint32_t candidate_index = candidate_index_of(candidates, job.element);
  auto edit = [&](const SessionMap& sessions, ScreenState& screen) -> std::optional<std::string> {
    if (codec_changes) {
      const std::size_t others = sessions.size() - sessions.count(session_id);
      if (others > 0) {
        return fmt::format(
            "{} other viewer(s) are watching in the current codec; the codec changes only while one viewer "
            "is "
            "connected",
            others);
      }
    }
    if (screen.rate == 0) screen.rate = hub->display_state->default_frame_rate();
    job.old_rate = screen.rate;
    job.old_encoder_index = screen.encoder_index;
    job.old_codec = screen.codec;
    screen.encoder_index = candidate_index;
    screen.codec = conf.codec();
    job.new_rate = std::min(static_cast<std::int32_t>(job.old_rate), frame_rate_cap(conf));
    screen.rate = static_cast<std::uint32_t>(job.new_rate);
    for (const auto& [id, entry] : sessions) {
      if (entry.connection) job.notices.push_back(entry.connection->encoder_notices);
    }
    return std::nullopt;
  };
  std::optional<std::string> refusal = co_await hub->edit_sessions_and_screen(edit);
  if (refusal) {
    encoder_change_log()->warn("refusing the encoder change of session {}: {}", session_id, *refusal);
    publish_encoder_change_refusal(*refusal, true, publisher, reply);
    co_return;
  }
  if (static_cast<std::int32_t>(job.old_rate) != job.new_rate) {
    encoder_change_log()->info("{} sustains {}fps; framerate {} → {}", job.element, job.new_rate,
                               job.old_rate, job.new_rate);
  }
  job.pixels = capture_pixels(hub->geometry->snapshot().geometry);
  job.publisher = std::move(publisher);
  job.request = encoder_request(session_id, conf);
  job.gate = std::move(gate);
  job.reply = std::move(reply);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto change = run_encoder_change(hub, std::move(job));
  runtime::spawn_detached(executor, std::move(change));
}

}  // namespace velkor::server
