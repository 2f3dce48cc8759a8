#pragma once
// A viewer of this desktop as the platform's viewers are: a webrtcbin peer whose signaling goes over a
// NATS connection of its own on the real subjects. Used by the end-to-end worlds, in-process and of the
// real program.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_signaling.h"
#include "proto/encode.h"
#include "server/desktop_capture/latency_stamp.h"
#include "server/session_hub/session_hub.h"
#include "session_hub/session_rig.h"
#include "testing/eventually.h"
#include "testing/webrtc_viewer.h"
#include "velkor/session/v1/session.pb.h"
#include "velkor/session/v1/session_end.pb.h"

namespace velkor::desktop_core::e2e_test {

inline constexpr const char* kServedInstance = "inst-host";
inline constexpr auto kE2eViewerWait = std::chrono::seconds(60);

inline std::string served_target(const std::string& instance_id, const std::string& compute_id = "cmp-1") {
  return server::subject_target(compute_id, instance_id);
}

// One viewer: a webrtcbin peer and its own NATS connection, which carries its signaling.
class E2eViewer {
 public:
  E2eViewer(server::SharedNatsConnection connection, std::string session_id,
            std::vector<std::string> addresses, const std::string& instance_id,
            const std::string& compute_id = "cmp-1")
      : relay_(std::move(connection)),
        session_id_(std::move(session_id)),
        addresses_(std::move(addresses)),
        instance_id_(instance_id),
        target_(served_target(instance_id, compute_id)) {}

  const std::string& session_id() const { return session_id_; }
  const std::string& instance_id() const { return instance_id_; }

  // Sends the create request without waiting: a viewer that must be asked about waits for the answer.
  void send_create(const std::string& grant) {
    session::v1::SessionCreateRequest request;
    request.set_username("viewer");
    request.set_session_grant(grant);
    relay_.send("session.create." + target_, proto::encode(request), reply_subject("create"));
  }
  std::optional<session::v1::SessionCreateResponse> create_reply(
      std::chrono::milliseconds bound = kE2eViewerWait) {
    auto reply = reply_to("create", bound);
    if (!reply) return std::nullopt;
    session::v1::SessionCreateResponse response;
    if (!response.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size())))
      return std::nullopt;
    return response;
  }

  // Offers and sends the start request; true once the host acknowledged it. The peer gathers on this
  // viewer's addresses whatever `options` says.
  bool start(testing::WebrtcViewerOptions options = {}) {
    options.local_addresses = addresses_;
    peer_ = std::make_unique<testing::WebrtcViewer>(std::move(options));
    auto offer = peer_->offer();
    if (!offer) return false;
    session::v1::SessionStartRequest request;
    request.set_session_id(session_id_);
    request.set_offer(server::write_session_description({server::webrtc::SdpType::Offer, *offer}));
    relay_.send(subject("start"), proto::encode(request), reply_subject("start"));
    return reply_to("start", kE2eViewerWait).has_value();
  }

  // Asks for other encoder settings and waits for the host's answer, relaying meanwhile.
  std::optional<session::v1::ConfigureScreenReply> change_encoder(
      const remote_desktop::v1::EncoderConf& conf) {
    session::v1::SessionMessage message;
    message.mutable_configure_screen()->set_session_id(session_id_);
    *message.mutable_configure_screen()->mutable_encoder_conf() = conf;
    relay_.send(subject("msg"), proto::encode(message), reply_subject("configure"));
    std::optional<server::session_testing::Published> reply;
    relay_until([&] {
      reply = reply_to("configure", std::chrono::milliseconds(20));
      return reply.has_value();
    });
    if (!reply) return std::nullopt;
    session::v1::ConfigureScreenReply answer;
    if (!answer.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size())))
      return std::nullopt;
    return answer;
  }

  // Ends the session from the viewer's side; true once the host acknowledged it.
  bool leave() {
    session::v1::SessionDeleteRequest request;
    request.set_session_id(session_id_);
    relay_.send(subject("delete"), proto::encode(request), reply_subject("delete"));
    return reply_to("delete", kE2eViewerWait).has_value();
  }

  // Relays the host's answer and candidates to the peer and the peer's candidates to the host, keeping
  // the ends announced, until `condition` holds or the bound passes.
  template <class Condition>
  bool relay_until(Condition condition, std::chrono::milliseconds bound = kE2eViewerWait) {
    return testing::eventually(
        [&] {
          relay_once();
          return condition();
        },
        bound, std::chrono::milliseconds(5));
  }

  struct StampedPictures {
    std::size_t read = 0;     // decoded pictures looked at
    std::size_t stamped = 0;  // of which carried a latency stamp of the last minute
  };
  // Relays until `pictures` decoded pictures were looked at, reading the latency stamp of each. The
  // peer must keep the strip's rows (WebrtcViewerOptions::kept_luma_rows).
  StampedPictures read_latency_stamps(std::size_t pictures) {
    StampedPictures seen;
    std::size_t last_counted = 0;
    relay_until([&] {
      const std::size_t decoded = peer_->decoded_video_frames();
      const auto luma = peer_->last_luma();
      if (decoded == last_counted || !luma) return false;
      last_counted = decoded;
      ++seen.read;
      const auto stamp = server::read_latency_code(luma->rows, luma->stride, luma->width, luma->row_count);
      if (stamp && server::latency_since(*stamp, server::latency_time_now()) < std::chrono::minutes(1)) {
        ++seen.stamped;
      }
      return seen.read >= pictures;
    });
    return seen;
  }

  testing::WebrtcViewer& peer() { return *peer_; }
  const std::vector<session::v1::SessionEnded>& ends() const { return ends_; }

 private:
  std::string subject(std::string_view kind) const {
    return "session." + session_id_ + "." + std::string(kind) + "." + target_;
  }
  std::string reply_subject(std::string_view kind) const {
    return "reply." + std::string(kind) + "." + session_id_;
  }

  std::optional<server::session_testing::Published> reply_to(std::string_view kind,
                                                             std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto reply = relay_.next_reply(left);
      if (!reply || reply->subject == reply_subject(kind)) return reply;
    }
  }

  void relay_once() {
    while (auto published = relay_.next_published(std::chrono::milliseconds(5))) {
      if (published->subject == subject("ended")) {
        ends_.push_back(server::session_testing::decode_ended(*published));
      } else if (!peer_) {
        continue;
      } else if (published->subject == subject("answer")) {
        auto answer = server::parse_session_description(std::string_view(
            reinterpret_cast<const char*>(published->payload.data()), published->payload.size()));
        if (answer) (void)peer_->accept_answer(answer->sdp);
      } else if (published->subject == subject("ice")) {
        session::v1::RemoteIce ice;
        if (!ice.ParseFromArray(published->payload.data(), static_cast<int>(published->payload.size())) ||
            ice.ice().empty()) {
          continue;
        }
        if (auto candidate = server::parse_ice_candidate(ice.ice())) {
          peer_->add_remote_candidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
        }
      }
    }
    if (!peer_) return;
    for (const auto& candidate : peer_->take_local_candidates()) {
      const server::webrtc::IceCandidateInit init{
          .candidate = candidate.candidate, .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
      session::v1::SessionMessage message;
      message.mutable_ice()->set_session_id(session_id_);
      message.mutable_ice()->set_ice(server::write_ice_candidate(init));
      relay_.send(subject("msg"), proto::encode(message));
    }
  }

  server::session_testing::Viewer relay_;
  std::string session_id_;
  std::vector<std::string> addresses_;
  std::string instance_id_;
  std::string target_;
  std::unique_ptr<testing::WebrtcViewer> peer_;
  std::vector<session::v1::SessionEnded> ends_;
};

}  // namespace velkor::desktop_core::e2e_test
