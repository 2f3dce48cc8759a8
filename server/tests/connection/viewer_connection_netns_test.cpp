// One real viewer against a connection built as session start builds it, on the namespace's two
// addresses: the test plays the session side (signaling relay, capture handles, a live encoder) and
// checks what the viewer gets and what comes back from it, then the teardown.

#include <google/protobuf/unknown_field_set.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "connection/client_signaling.h"
#include "connection/connection_test_support.h"
#include "connection/live_encoder_feed.h"
#include "connection/sdp_test_support.h"
#include "connection/served_desktop_rig.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "server/connection/peer_connection.h"
#include "support/capture_test_support.h"
#include "testing/eventually.h"
#include "testing/netns.h"
#include "testing/webrtc_viewer.h"

namespace velkor::server {
namespace {

namespace pb = remote_desktop::v1;

// Inclusive port range handed to the connection in start_connection(). The first test reads the
// port back from the host candidates and checks it against both ends.
constexpr std::uint16_t kE2ePortFirst = 47100;
constexpr std::uint16_t kE2ePortLast = 47109;
// A viewer whose offer cannot be read is gone within this.
constexpr auto kE2eBadOfferBound = std::chrono::seconds(15);

// The codecs of a section other than retransmission: "H264/90000", "OPUS/48000/2".
std::vector<std::string> e2e_codecs(const std::vector<std::string>& section) {
  // Takes the text after the first space of each rtpmap line, so "a=rtpmap:102 H264/90000" gives
  // "H264/90000". Retransmission entries are dropped, which lets a section with one codec plus its
  // rtx compare equal to a one-element list. Order and duplicates are kept.
  std::vector<std::string> codecs;
  for (const auto& line : section) {
    if (!line.starts_with("a=rtpmap:")) continue;
    const auto name = line.substr(line.find(' ') + 1);
    if (!name.starts_with("rtx/")) codecs.push_back(name);
  }
  return codecs;
}

// A cursor_data message read back field by field, independently of the host's encoder.
CursorData e2e_decode_cursor(const std::vector<std::uint8_t>& bytes) {
  // An UnknownFieldSet parses the wire format without a schema, so field numbers and wire types
  // are seen exactly as sent. Fields that are absent leave the CursorData defaults in place.
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  // Undoes protobuf's zigzag coding: the low bit is the sign, the rest the magnitude. For 5 the
  // shift gives 2 and the mask is all ones, so 2 ^ -1 = -3; for 4 the mask is 0 and the result is
  // 2.
  const auto unzigzag = [](std::uint64_t v) { return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1)); };
  CursorData cursor;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& field = fields.field(i);
    // varint() may be read only from a varint field, and field 8 is length-delimited. A numeric
    // field sent with another wire type reads as 0 and then fails the comparison with the
    // published value.
    const auto value = field.type() == google::protobuf::UnknownField::TYPE_VARINT ? field.varint() : 0;
    switch (field.number()) {
      case 1:
        cursor.id = value;
        break;
      case 2:
        cursor.hotx = unzigzag(value);
        break;
      case 3:
        cursor.hoty = unzigzag(value);
        break;
      case 4:
        cursor.width = static_cast<std::int32_t>(value);
        break;
      case 5:
        cursor.height = static_cast<std::int32_t>(value);
        break;
      case 6:
        // Plain signed fields are not zigzagged: a negative value travels sign-extended to 64
        // bits, and the cast keeps the low 32. The -40 of e2e_cursor() comes back this way, while
        // hotx and hoty need unzigzag.
        cursor.x = static_cast<std::int32_t>(value);
        break;
      case 7:
        cursor.y = static_cast<std::int32_t>(value);
        break;
      case 8: {
        const auto& colors = field.length_delimited();
        cursor.colors = std::make_shared<const std::vector<std::uint8_t>>(colors.begin(), colors.end());
        break;
      }
      default:
        ADD_FAILURE() << "unexpected cursor field " << field.number();
    }
  }
  return cursor;
}

CursorData e2e_cursor() {
  // Both relay() and the first test call this and the results are compared, so it must return
  // equal values on each call. The negative hoty and x take the two different signed encodings
  // through the decoder; the eight colour bytes cover 2x1 pixels at four bytes each.
  CursorData cursor{.id = 77, .hotx = 2, .hoty = -3, .width = 2, .height = 1, .x = -40, .y = 900};
  cursor.colors =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  return cursor;
}

DisplayState e2e_display_state() {
  // The first test spells this state out as a JSON literal, so a change here needs the same change
  // there. Index 1 selects the 1280x720 mode of the list.
  return DisplayState{.v = 1,
                      .index = 1,
                      .width = 1280,
                      .height = 720,
                      .rate = 30,
                      .sizes = {DisplayMode{.index = 0, .width = 1920, .height = 1080, .rates = {60}},
                                DisplayMode{.index = 1, .width = 1280, .height = 720, .rates = {30, 60}}}};
}

// Session start played by the test: the served desktop's handles, the connection built on webrtcbin
// and run, and the signaling between it and the viewer relayed in-process.
class ViewerConnectionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    addresses_ = testing::netns_addresses();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can index
    // addresses_[0] and addresses_[1] without checking again. TearDown still runs.
    ASSERT_EQ(addresses_.size(), 2U) << "run this binary through ctest or testing/netns/in-netns.sh";
    capture_test::ensure_gstreamer();
  }

  void TearDown() override {
    // A test that stopped at a failed assertion has not cancelled, so it is done here too. The
    // wait keeps the viewer in place until the connection's task has finished, and is skipped when
    // the test failed before there was a connection.
    cancel_.cancel();
    if (connection_) {
      EXPECT_EQ(connection_->task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    viewer_.reset();
  }

  // Builds the connection and starts its task, as session start does on admission.
  void start_connection(testing::WebrtcViewerOptions options) {
    // Replaces whatever addresses the caller put in the options. The viewer is built before the
    // connection starts because relay() uses it unconditionally.
    options.local_addresses = addresses_;
    viewer_ = std::make_unique<testing::WebrtcViewer>(options);
    // The arbiter writes to the same capture command queue that relay() drains. The last argument
    // is 320 x 240 x 30 = 2,304,000, the pixels per second of the small video at 30 frames, with
    // the ull suffix keeping the product in 64 bits.
    auto started = connection_test::start_webrtcbin_connection(
        runtime_,
        desktop_.connection_context(cancel_, commands_.tx,
                                    BitrateArbiter::create(desktop_.commands.tx, runtime_.executor()),
                                    {kE2ePortFirst, kE2ePortLast}, 320ull * 240 * 30));
    // A failed ASSERT returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to use an empty connection_.
    ASSERT_TRUE(started.has_value()) << started.error();
    connection_.emplace(std::move(*started));
  }

  void send_offer(std::string json) {
    ASSERT_TRUE(
        connection_->signals.try_send(ClientSignal{client_signal::Offer{std::move(json)}}).has_value());
  }

  // One round of the session side: the connection's commands to the viewer, the viewer's candidates
  // to the connection, capture's command queue drained and the cursor task's requests answered.
  void relay() {
    // Commands are handled in queue order, so candidates queued behind the answer reach the viewer
    // after its remote description is set. A failed ASSERT leaves just this round: relay_until()
    // still evaluates its condition afterwards.
    while (auto command = commands_.rx.try_recv()) {
      if (auto* answer = std::get_if<session_command::Answer>(&*command)) {
        answer_json_ = answer->sdp;
        auto parsed = parse_session_description(answer->sdp);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        auto accepted = viewer_->accept_answer(parsed->sdp);
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
      } else if (auto* ice = std::get_if<session_command::LocalIce>(&*command)) {
        // A LocalIce without a candidate marks the end of gathering. There is nothing to parse
        // then, so the loop moves on to the next command.
        if (!ice->candidate) {
          gathering_done_ = true;
          continue;
        }
        auto candidate = parse_ice_candidate(*ice->candidate);
        ASSERT_TRUE(candidate.has_value()) << candidate.error();
        host_candidates_.push_back(candidate->candidate);
        // A candidate that names no media line is given to the first one.
        viewer_->add_remote_candidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
      } else if (std::holds_alternative<session_command::ConnectionClosed>(*command)) {
        ++closed_;
      }
    }
    // The send result is dropped because relay() also runs after the connection's task has ended,
    // to pick up the closing command, and a refused candidate must not fail the test then.
    for (auto& candidate : viewer_->take_local_candidates()) {
      const webrtc::IceCandidateInit init{.candidate = candidate.candidate,
                                          .sdp_mline_index = static_cast<std::uint16_t>(candidate.mline)};
      (void)connection_->signals.try_send(ClientSignal{client_signal::RemoteIce{write_ice_candidate(init)}});
    }
    // Capture commands are discarded unread, so nothing asked of capture changes the running feed.
    // Each waiting cursor request gets the same fixed cursor.
    while (desktop_.commands.rx.try_recv()) {
    }
    while (auto request = desktop_.cursor_requests.rx.try_recv()) (void)request->send(e2e_cursor());
  }

  bool relay_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds interval = std::chrono::milliseconds{10}) {
    // Each look runs relay() first, so the condition sees the state after the newest commands.
    // Without the relay no answer or candidate would move and every wait here would time out.
    return testing::eventually(
        [&] {
          relay();
          return condition();
        },
        testing::kEventuallyTimeout, interval);
  }

  // Members are destroyed in reverse order, so the runtime goes last, after the connection, the
  // viewer and the channels whose work runs on its executor.
  runtime::Runtime runtime_{2, 2};
  std::vector<std::string> addresses_;
  runtime::CancellationToken cancel_;
  connection_test::Channel<SessionCommand> commands_{kSessionCommandCapacity};
  connection_test::ServedDesktop desktop_;

  std::unique_ptr<testing::WebrtcViewer> viewer_;
  // Empty until start_connection() succeeds; TearDown tests it before waiting on the task.
  std::optional<connection_test::StartedConnection> connection_;
  std::string answer_json_;
  std::vector<std::string> host_candidates_;
  bool gathering_done_ = false;
  int closed_ = 0;
};

TEST_F(ViewerConnectionNetns,
       a_viewer_streams_gets_the_host_channels_and_sends_input_then_cancelling_ends_it) {
  // Published before the connection exists, so the "display" message checked further down carries
  // a state that was set earlier.
  desktop_.display.send(e2e_display_state());
  ASSERT_NO_FATAL_FAILURE(start_connection(testing::WebrtcViewerOptions{.input_label = "keyboard"}));
  connection_test::LiveEncoderFeed feed(desktop_.video, connection_test::kSmallBallFeed);
  auto offer = viewer_->offer();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_NO_FATAL_FAILURE(send_offer(write_session_description({webrtc::SdpType::Offer, *offer})));

  // The answer: compact JSON, type first; one video codec and Opus.
  ASSERT_TRUE(relay_until([&] { return !answer_json_.empty(); }));
  EXPECT_TRUE(answer_json_.starts_with(R"({"type":"answer","sdp":)")) << answer_json_;
  const auto answer = parse_session_description(answer_json_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(e2e_codecs(sdp_test::section(answer->sdp, "video")), std::vector<std::string>{"H264/90000"})
      << answer->sdp;
  const auto audio = e2e_codecs(sdp_test::section(answer->sdp, "audio"));
  ASSERT_EQ(audio.size(), 1U) << answer->sdp;
  // SDP encoding names are case-insensitive, so both spellings are accepted.
  EXPECT_TRUE(audio[0] == "OPUS/48000/2" || audio[0] == "opus/48000/2") << audio[0];

  // Connected and decoding; every host candidate is a host candidate on the one chosen port.
  ASSERT_TRUE(relay_until([&] { return viewer_->decoded_video_frames() >= 10; }))
      << "decoded " << viewer_->decoded_video_frames() << ", viewer ICE " << viewer_->ice_connection_state();
  EXPECT_EQ(viewer_->video_size(), (std::pair{320, 240}));
  EXPECT_EQ(desktop_.viewer_count->borrow(), 1U);
  ASSERT_TRUE(relay_until([&] { return gathering_done_; }));
  ASSERT_FALSE(host_candidates_.empty());
  // A candidate reads "candidate:foundation component transport priority address port typ host",
  // which puts the address at token 4, the port at 5 and the type at 7.
  const auto port = sdp_test::tokens(host_candidates_.front()).at(5);
  EXPECT_GE(std::stoi(port), kE2ePortFirst);
  EXPECT_LE(std::stoi(port), kE2ePortLast);
  for (const auto& candidate : host_candidates_) {
    const auto tokens = sdp_test::tokens(candidate);
    ASSERT_GE(tokens.size(), 8U) << candidate;
    EXPECT_EQ(tokens[5], port) << candidate;
    EXPECT_EQ(tokens[7], "host") << candidate;
    EXPECT_TRUE(tokens[4] == addresses_[0] || tokens[4] == addresses_[1]) << candidate;
  }

  // The host's channels: the latest cursor on opening, the display state as JSON, then a clipboard
  // change published while the viewer is there (again until the channel has carried one).
  ASSERT_TRUE(relay_until([&] { return !viewer_->host_messages("cursor_data").empty(); }));
  const auto cursor = e2e_decode_cursor(viewer_->host_messages("cursor_data").front());
  const auto published = e2e_cursor();
  EXPECT_EQ(std::tie(cursor.id, cursor.hotx, cursor.hoty, cursor.width, cursor.height, cursor.x, cursor.y),
            std::tie(published.id, published.hotx, published.hoty, published.width, published.height,
                     published.x, published.y));
  ASSERT_TRUE(cursor.colors);
  // colors is a shared pointer, so the contents are compared; comparing the pointers would compare
  // addresses.
  EXPECT_EQ(*cursor.colors, *published.colors);

  ASSERT_TRUE(relay_until([&] { return !viewer_->host_messages("display").empty(); }));
  const auto display = viewer_->host_messages("display").front();
  EXPECT_EQ(std::string(display.begin(), display.end()),
            R"({"v":1,"index":1,"width":1280,"height":720,"rate":30,"sizes":[)"
            R"({"index":0,"width":1920,"height":1080,"rates":[60]},)"
            R"({"index":1,"width":1280,"height":720,"rates":[30,60]}]})");

  pb::ClipboardData change;
  change.set_sequence(9);
  change.mutable_text()->set_plain("copied on the host");
  // The condition looks before it sends, so publishing stops once a message has arrived. The 500
  // ms interval spaces the repeats out; more than one copy may still get through, hence front()
  // below.
  ASSERT_TRUE(relay_until(
      [&] {
        if (!viewer_->host_messages("clipboard").empty()) return true;
        (void)desktop_.clipboard.send(change);
        return false;
      },
      std::chrono::milliseconds{500}));
  pb::ClipboardData received;
  const auto clipboard_bytes = viewer_->host_messages("clipboard").front();
  ASSERT_TRUE(received.ParseFromArray(clipboard_bytes.data(), static_cast<int>(clipboard_bytes.size())));
  EXPECT_EQ(received.SerializeAsString(), change.SerializeAsString());

  // The viewer's "keyboard" channel reaches the input queue.
  pb::InputEvent key;
  key.mutable_keyboard()->set_code("KeyV");
  key.mutable_keyboard()->set_key("v");
  key.mutable_keyboard()->set_event_type("keydown");
  ASSERT_TRUE(relay_until([&] { return viewer_->inputs_open(); }));
  const auto key_bytes = key.SerializeAsString();
  ASSERT_TRUE(
      viewer_
          ->send_input(std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()))
          .has_value());
  // Takes an absolute deadline, not a duration. No relaying is needed while it blocks, since the
  // channel is already open.
  auto queued = desktop_.input.rx.recv_for(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(queued.has_value());
  const auto* from_viewer = std::get_if<InputCommand::Viewer>(&queued->command);
  ASSERT_NE(from_viewer, nullptr);
  EXPECT_EQ(from_viewer->event.SerializeAsString(), key_bytes);

  // Cancelling the connection's scope takes everything down and tells the session.
  cancel_.cancel();
  ASSERT_EQ(connection_->task.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The closing command waits in the queue until relay() counts it, so this has to poll through
  // relay_until() even though the task is done.
  ASSERT_TRUE(relay_until([&] { return closed_ > 0; }));
  EXPECT_EQ(desktop_.viewer_count->borrow(), 0U);
}

// The JSON is well formed and its type is right; the SDP text inside is what cannot be read.
// Nothing cancels the scope before the wait, so the connection has to end by itself, report the
// closing and leave the viewer count at 0.
TEST_F(ViewerConnectionNetns, an_offer_that_cannot_be_read_ends_the_connection) {
  ASSERT_NO_FATAL_FAILURE(start_connection({}));
  ASSERT_NO_FATAL_FAILURE(send_offer(R"({"type":"offer","sdp":"not an SDP text"})"));
  ASSERT_EQ(connection_->task.wait_for(kE2eBadOfferBound), std::future_status::ready);
  ASSERT_TRUE(relay_until([&] { return closed_ > 0; }));
  EXPECT_EQ(desktop_.viewer_count->borrow(), 0U);
}

}  // namespace
}  // namespace velkor::server
