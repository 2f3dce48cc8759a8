// handle_request against scripted input and clipboard queues and a live test source: every error
// code with its text, the successful replies with their mapping, and the caps that keep a reply
// within the transport's limit.

#include "request_plane/request_rig.h"
#include "support/still_decode.h"

#include "common/log.h"
#include "proto/decode.h"
#include "proto/encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::server {
namespace {

namespace rt = request_testing;
namespace pb = remote_desktop::v1;
using rt::RequestRig;

// Answers every batch with `outcomes` (recording its actions first) and every pointer query with
// `pointer`.
std::function<void(InputCommand)> answer_input(std::vector<ActionOutcome> outcomes, PointerAnswer pointer,
                                               std::vector<std::vector<InjectionAction>>* batches = nullptr) {
  // The outcomes and the pointer are copied into the closure because it outlives this call.
  // batches is a bare pointer, so the caller's vector has to live as long as the rig may still
  // deliver commands.
  return [outcomes, pointer, batches](InputCommand command) {
    if (auto* batch = std::get_if<InputCommand::Batch>(&command.command)) {
      // Recording comes before the reply, so a test that has its answer can already find the batch
      // in the vector.
      if (batches) batches->push_back(batch->actions);
      (void)batch->reply.send(outcomes);
    } else if (auto* query = std::get_if<InputCommand::PointerPosition>(&command.command)) {
      (void)query->reply.send(pointer);
    }
  };
}

// Handles reads alone; any other clipboard command is dropped without an answer.
std::function<void(ClipboardCommand)> answer_clipboard(ClipboardReadAnswer answer) {
  return [answer](ClipboardCommand command) {
    if (auto* read = std::get_if<ClipboardCommand::Read>(&command.command)) (void)read->answer.send(answer);
  };
}

// Letting the command go out of scope destroys its reply sender unsent. The handler reports that
// as "dropped", which differs from a closed queue ("not running") and from a command that is kept
// and never answered (a timeout).
void drop_commands(InputCommand) {}
void drop_clipboard_commands(ClipboardCommand) {}

// Each row arranges a rig, sends one payload and compares the full error text. The reply must also
// carry protocol version 2, echo the request id if the payload decodes, and leave no command
// waiting in a queue.
TEST(RequestPlaneHandler, EveryFailureIsAnErrorReplyWithItsCodeAndText) {
  struct Case {
    std::string name;
    std::function<void(RequestRig&)> setup;
    std::vector<std::uint8_t> payload;
    std::string expected;
    // Requests that wait on the clock get this much time, then must have answered.
    std::optional<runtime::Clock::duration> wait;
  };
  const auto none = [](RequestRig&) {};
  const auto source = [](RequestRig& rig) { rig.show_source(1920, 1080); };
  // Same width as the pinned 1920x1080 but taller, so the height alone has to trigger the viewport
  // refusal.
  const auto tall_source = [](RequestRig& rig) { rig.show_source(1920, 1200); };
  auto version_1 = rt::screenshot_request(64, 36, 1);
  // Everything else in this envelope is valid, which leaves the version as the one possible cause
  // of the refusal.
  version_1.set_protocol_version(1);
  auto no_verb = rt::envelope_v2();
  // The first click is valid and the second lies one pixel past the last column, 1279, so the
  // error must name action 1: indices count from zero.
  auto outside = rt::act_request();
  *outside.mutable_act()->add_actions() = rt::click_at(10, 10);
  *outside.mutable_act()->add_actions() = rt::click_at(1280, 0);
  auto too_many_clicks = rt::act_request();
  *too_many_clicks.mutable_act()->add_actions() = rt::click_at(1, 1);
  // One over the limit of 100.
  too_many_clicks.mutable_act()->mutable_actions(0)->mutable_click()->set_count(101);
  auto one_click = rt::act_request();
  *one_click.mutable_act()->add_actions() = rt::click_at(1, 1);
  const auto bytes = [](const pb::RequestEnvelope& e) { return proto::encode(e); };
  // Builds a setup function for a clipboard holding the given text; the inner lambda owns its copy
  // because it runs later, from the loop.
  const auto text_of = [](std::string text) {
    return
        [text](RequestRig& rig) { rig.on_clipboard(answer_clipboard(ClipboardReadAnswer::of_text(text))); };
  };

  // The rows also pin the order of the checks. Format 0 has neither a source nor a wait and must
  // still answer, so the format is checked before a frame is awaited. The rows with a wait need
  // the clock moved on by that much before they reply. Clipboard sizes in the messages are those
  // of the held text: "0123456789" against a limit of 5 reports 10 bytes, and a limit of 0 refuses
  // even one byte.
  const std::vector<Case> cases = {
      {"random bytes", none, {0xFF, 0xFF, 0xFF}, "invalid_request: undecodable envelope"},
      {"protocol 1", none, bytes(version_1),
       "unsupported_protocol_version: this target speaks request-plane protocol 2, not 1"},
      {"no verb", none, bytes(no_verb), "invalid_request: no verb set"},
      {"format 0, no frame waited for", none, bytes(rt::screenshot_request(64, 36, 0)),
       "invalid_request: image format is unspecified"},
      {"format 3", none, bytes(rt::screenshot_request(64, 36, 3)),
       "invalid_request: image format is unspecified"},
      {"no frame within 2 s", none, bytes(rt::screenshot_request(64, 36, 1)),
       "frame_unavailable: the capture pipeline produced no frame", kRequestFrameWait},
      {"empty screenshot viewport", source, bytes(rt::screenshot_request(0, 36, 1)),
       "internal_error: invalid viewport"},
      {"max_bytes 0", source, bytes(rt::screenshot_request(64, 36, 1, 0)),
       "frame_too_large: the encoded frame exceeds the transport cap"},
      {"act without a capture source", none, bytes(rt::act_request()),
       "frame_unavailable: the capture pipeline produced no frame"},
      {"act on a display of another aspect", tall_source, bytes(rt::act_request()),
       "viewport_invalidated: the display is 1920x1200 but this session pinned 1920x1080"},
      {"act without a pinned size", source, bytes(rt::act_request(0, 0)),
       "viewport_invalidated: the display is 1920x1080 but this session pinned 0x0"},
      {"act on an empty viewport", source, bytes(rt::act_request(1920, 1080, 0, 720)),
       "invalid_request: the viewport is empty"},
      {"a point outside the viewport", source, bytes(outside),
       "invalid_request: action 1: (1280, 0) is outside the 1280x720 viewport"},
      {"a click count over the cap", source, bytes(too_many_clicks),
       "invalid_request: action 0: count 101 is over the limit of 100"},
      {"act with the input thread gone",
       [](RequestRig& rig) {
         // An act request needs a frame before it reaches the input queue; with no source this row
         // would end in "frame_unavailable" instead.
         rig.show_source(1920, 1080);
         rig.close_input();
       },
       bytes(one_click), "internal_error: the input injection thread is not running"},
      {"batch answer dropped",
       [](RequestRig& rig) {
         rig.show_source(1920, 1080);
         // The batch is taken off the queue and then destroyed unanswered, so the message blames a
         // dropped batch rather than a missing thread.
         rig.on_input(drop_commands);
       },
       bytes(one_click), "internal_error: the input injection thread dropped the batch"},
      {"pointer with the input thread gone",
       [](RequestRig& rig) {
         rig.show_source(1920, 1080);
         rig.close_input();
       },
       bytes(rt::cursor_request()), "internal_error: the input injection thread is not running"},
      {"pointer answer dropped",
       [](RequestRig& rig) {
         rig.show_source(1920, 1080);
         // The same dropping consumer as for the batch, but the text must name the query.
         rig.on_input(drop_commands);
       },
       bytes(rt::cursor_request()), "internal_error: the input injection thread dropped the query"},
      {"pointer unreadable",
       [](RequestRig& rig) {
         rig.show_source(1920, 1080);
         // The kind of the input error does not appear in the reply; its text "x" is appended to
         // the handler's own prefix.
         rig.on_input(answer_input({}, common::fail(InputErrorKind::kPointerUnreadable, "x")));
       },
       bytes(rt::cursor_request()), "internal_error: could not read the pointer position: x"},
      {"pointer never answered",
       [](RequestRig& rig) {
         rig.show_source(1920, 1080);
         // Holds the query without answering or destroying it, so the reply can come only from the
         // handler's own time limit, kPointerAnswerWait, on the rig's clock.
         rig.keep_input();
       },
       bytes(rt::cursor_request()), "internal_error: the input injection thread did not answer the query",
       kPointerAnswerWait},
      {"clipboard task gone", [](RequestRig& rig) { rig.close_clipboard(); }, bytes(rt::clipboard_request(9)),
       "clipboard_unavailable: the clipboard service is not running"},
      {"clipboard silent", [](RequestRig& rig) { rig.keep_clipboard(); }, bytes(rt::clipboard_request(9)),
       "clipboard_unavailable: the clipboard did not answer", kClipboardAnswerWait},
      {"clipboard answer dropped", [](RequestRig& rig) { rig.on_clipboard(drop_clipboard_commands); },
       bytes(rt::clipboard_request(9)), "clipboard_unavailable: the clipboard dropped the request"},
      {"no usable clipboard",
       [](RequestRig& rig) { rig.on_clipboard(answer_clipboard(ClipboardReadAnswer::unavailable())); },
       bytes(rt::clipboard_request(9)), "clipboard_unavailable: this desktop has no usable clipboard"},
      {"an image on the clipboard",
       [](RequestRig& rig) { rig.on_clipboard(answer_clipboard(ClipboardReadAnswer::not_text())); },
       bytes(rt::clipboard_request(9)),
       "clipboard_unavailable: the clipboard holds content that is not text"},
      {"ten bytes over a five-byte limit", text_of("0123456789"), bytes(rt::clipboard_request(5)),
       "clipboard_too_large: the clipboard holds 10 bytes, over the 5 byte limit"},
      {"a limit of 0 with text", text_of("a"), bytes(rt::clipboard_request(0)),
       "clipboard_too_large: the clipboard holds 1 bytes, over the 0 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per row, so closed queues, kept commands and clock time from one row cannot affect
    // the next.
    RequestRig rig;
    c.setup(rig);
    pb::RequestReply reply;
    if (c.wait) {
      // ask_after takes an envelope and not raw bytes, so a row with a wait must have a payload
      // that decodes.
      auto envelope = proto::decode_request_envelope(c.payload);
      ASSERT_TRUE(envelope.has_value());
      reply = rig.ask_after(*envelope, *c.wait);
    } else {
      // Sends the raw bytes, which lets the undecodable row through, and expects the answer
      // without the clock being moved.
      reply = RequestRig::answered(rig.start(c.payload));
    }
    EXPECT_EQ(rt::error_of(reply), c.expected);
    EXPECT_EQ(reply.protocol_version(), 2u);
    // The id can be echoed only if the envelope could be read. The unsupported version still
    // decodes, so its refusal carries "rq"; the random bytes get an empty id.
    const bool decodable = proto::decode_request_envelope(c.payload).has_value();
    EXPECT_EQ(reply.request_id(), decodable ? "rq" : "");
    // Nothing reached a queue that the case did not serve.
    EXPECT_TRUE(rig.nothing_queued());
  }
}

// The client sees just "undecodable envelope"; the decoder's detail goes to the log, and this
// checks that it arrives there.
TEST(RequestPlaneHandler, AnUndecodableEnvelopeIsLoggedWithTheDecodersText) {
  common::LogCapture logs;
  RequestRig rig;
  (void)RequestRig::answered(rig.start({0x0A, 0x05, 0x61}));
  bool found = false;
  for (const auto& line : logs.lines()) {
    // The prefix is 36 characters long, so a size above 40 requires at least five characters of
    // the decoder's own text after it.
    found = found || (line.target == kRequestPlaneLogTarget &&
                      line.text.starts_with("undecodable request-plane envelope: ") && line.text.size() > 40);
  }
  EXPECT_TRUE(found);
}

// Unlike a screenshot, a display size request that gets no frame is not an error: it answers with
// an empty size once the wait is over.
TEST(RequestPlaneHandler, FrameSizeIsTheNextFramesOrZeroWhenNoneCame) {
  RequestRig rig;
  auto envelope = rt::envelope_v2();
  envelope.mutable_display_size();
  const auto none = rig.ask_after(envelope, kRequestFrameWait);
  ASSERT_EQ(none.result_case(), pb::RequestReply::kDisplaySize);
  // An empty encoding means that no field differs from its default, so width and height are 0 and
  // available is false in one comparison.
  EXPECT_EQ(rt::to_hex_of(none.display_size()), "");

  // The same rig now has a live source, so the second request shows that the earlier timeout left
  // nothing behind that blocks a later frame.
  rig.show_source(320, 200);
  const auto some = rig.ask(envelope);
  EXPECT_EQ(some.display_size().width(), 320u);
  EXPECT_EQ(some.display_size().height(), 200u);
  EXPECT_TRUE(some.display_size().available());
}

TEST(RequestPlaneHandler, ScreenshotsComeAtTheViewportSizeWithinTheTransportLimit) {
  RequestRig rig;
  // The source and the 160x90 viewport below have the same 16:9 shape, a factor of 4 on both axes.
  // The low three bytes, 0x20, 0xC0 and 0x40, are the red, green and blue expected at the centre.
  rig.show_source(640, 360, 0xFF20C040);
  for (const int format : {1, 2}) {
    SCOPED_TRACE(format);
    const auto reply = rig.ask(rt::screenshot_request(160, 90, format));
    ASSERT_EQ(reply.result_case(), pb::RequestReply::kScreenshot) << rt::error_of(reply);
    const auto& shot = reply.screenshot();
    EXPECT_EQ(shot.width(), 160u);
    EXPECT_EQ(shot.height(), 90u);
    EXPECT_EQ(shot.source_width(), 640u);
    EXPECT_EQ(shot.source_height(), 360u);
    EXPECT_GT(shot.captured_at_unix_ms(), 0u);
    const std::vector<std::uint8_t> file(shot.data().begin(), shot.data().end());
    const auto image = format == 1 ? decode_still_jpeg(file) : decode_still_png(file);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, 160u);
    // Row 45, column 80 of packed RGB: (45 * 160 + 80) * 3 = 21840. The offset assumes a width of
    // 160, which is why the width is asserted first. The tolerance of 8 allows for colour
    // conversion and JPEG loss.
    const std::size_t centre = (45 * 160 + 80) * 3;
    EXPECT_NEAR(image->pixels[centre], 0x20, 8);
    EXPECT_NEAR(image->pixels[centre + 1], 0xC0, 8);
    EXPECT_NEAR(image->pixels[centre + 2], 0x40, 8);
  }

  // The client accepts far more than the transport carries: the image shrinks to what fits, or the
  // request is refused; the reply never exceeds the limit.
  for (const std::uint64_t limit : {std::uint64_t{600}, std::uint64_t{1'200}, std::uint64_t{4'000}}) {
    SCOPED_TRACE(limit);
    // The second argument of start is the transport limit for this request. Either outcome is
    // accepted, because the size an image shrinks to depends on the encoder.
    auto reply = RequestRig::answered(rig.start(proto::encode(rt::screenshot_request(160, 90, 1)), limit));
    if (reply.result_case() == pb::RequestReply::kScreenshot) {
      // Measures the whole encoded reply and not just the image data, since the envelope around
      // the image counts against the limit too.
      EXPECT_LE(proto::encode(reply).size(), limit);
    } else {
      EXPECT_EQ(rt::error_of(reply), "frame_too_large: the encoded frame exceeds the transport cap");
    }
  }
}

// Checks both directions of one batch: viewport points must reach the input queue as root
// coordinates on the captured monitor, and the scripted outcomes must come back as statuses in the
// same order.
TEST(RequestPlaneHandler, ActionsAreMappedOntoTheCapturedMonitorAndAnsweredInOrder) {
  desktop::CaptureGeometry right;
  right.monitor_left = 1920;
  right.monitor_width = 1920;
  right.monitor_height = 1080;
  RequestRig rig(right);
  rig.show_source(1920, 1080);
  std::vector<std::vector<InjectionAction>> batches;
  // The outcomes are scripted and do not depend on the clicks; one of each kind covers the whole
  // mapping to done, failed and not run.
  rig.on_input(answer_input({ActionOutcome::done(), ActionOutcome::failed("simulating input failed: (x)"),
                             ActionOutcome::skipped()},
                            platform::PointerPosition{}, &batches));
  auto envelope = rt::act_request();
  *envelope.mutable_act()->add_actions() = rt::click_at(0, 0);
  *envelope.mutable_act()->add_actions() = rt::click_at(639, 359);
  *envelope.mutable_act()->add_actions() = rt::click_at(1279, 719);
  // The reply arrives after the recording in answer_input, so batches is complete and can be read
  // from here on.
  const auto reply = rig.ask(envelope);
  ASSERT_EQ(reply.result_case(), pb::RequestReply::kAct) << rt::error_of(reply);
  // Done, failed with the thread's text, not run.
  EXPECT_EQ(rt::to_hex_of(reply.act()), rt::to_hex_of([] {
              pb::ActReply act;
              act.add_results()->set_status(pb::ACTION_STATUS_DONE);
              auto& failed = *act.add_results();
              failed.set_status(pb::ACTION_STATUS_FAILED);
              failed.mutable_error()->set_code("injection_failed");
              failed.mutable_error()->set_message("simulating input failed: (x)");
              act.add_results()->set_status(pb::ACTION_STATUS_NOT_RUN);
              // The display size in the reply is that of the source frame, not of the 1280x720
              // viewport.
              act.set_display_width(1920);
              act.set_display_height(1080);
              return act;
            }()));
  // One request must become one batch, not three; the assertion is fatal because batches[0] is
  // read next.
  ASSERT_EQ(batches.size(), 1u);
  std::vector<InjectionPoint> points;
  for (const auto& action : batches[0]) points.push_back(*std::get<InjectionAction::Click>(action.kind).at);
  // Pixel centres are scaled by 1.5 and truncated, then moved by the monitor's left edge: 0.5 *
  // 1.5 = 0.75 gives 0, 639.5 * 1.5 = 959.25 gives 959, and 1279.5 * 1.5 = 1919.25 gives 1919, the
  // monitor's last column.
  EXPECT_EQ(points, (std::vector<InjectionPoint>{{1920, 0}, {1920 + 959, 539}, {1920 + 1919, 1079}}));
}

// The inverse of the click mapping, with pointers outside the captured monitor pulled to its
// nearest edge rather than refused.
TEST(RequestPlaneHandler, ThePointerReadsBackIntoTheViewportFromTheCapturedMonitor) {
  struct Case {
    platform::PointerPosition pointer;
    std::uint32_t x, y;
  };
  // Dividing by 1.5 and truncating gives 1919 / 1.5 = 1279 and 959 / 1.5 = 639, the viewport
  // pixels that clicks on those points come from. For (100, 5) x is clamped to 0 while y still
  // maps, 5 / 1.5 = 3; (9000, 9000) is clamped on both axes to the last pixel.
  const Case cases[] = {
      {{1920 + 1919, 1079}, 1279, 719},
      {{1920 + 959, 539}, 639, 359},
      {{100, 5}, 0, 3},  // left of the captured monitor
      {{9000, 9000}, 1279, 719},
  };
  desktop::CaptureGeometry right;
  right.monitor_left = 1920;
  for (const auto& c : cases) {
    RequestRig rig(right);
    rig.show_source(1920, 1080);
    rig.on_input(answer_input({}, c.pointer));
    const auto reply = rig.ask(rt::cursor_request());
    ASSERT_EQ(reply.result_case(), pb::RequestReply::kCursorPosition) << rt::error_of(reply);
    EXPECT_EQ(reply.cursor_position().x(), c.x) << c.pointer.x;
    EXPECT_EQ(reply.cursor_position().y(), c.y) << c.pointer.y;
    EXPECT_EQ(reply.cursor_position().display_width(), 1920u);
    EXPECT_EQ(reply.cursor_position().display_height(), 1080u);
  }
}

// Two limits apply to the text: the one the client sends and the room that the transport leaves
// after the reply's envelope. The smaller one decides and appears in the message.
TEST(RequestPlaneHandler, ClipboardTextIsCappedByTheClientAndByTheTransport) {
  RequestRig rig;
  const std::string text(1000, 'c');
  rig.on_clipboard(answer_clipboard(ClipboardReadAnswer::of_text(text)));
  // The client's limit is inclusive: 1000 bytes pass a limit of 1000.
  const auto whole = rig.ask(rt::clipboard_request(1000));
  EXPECT_EQ(whole.clipboard_read().text(), text);

  // A reply of at most 1000 bytes cannot carry 1000 bytes of text beside its envelope.
  auto capped = RequestRig::answered(rig.start(proto::encode(rt::clipboard_request(5000)), 1000));
  ASSERT_EQ(capped.result_case(), pb::RequestReply::kError);
  // Matching just the leading 9 accepts any remaining room in the nine hundreds, so the test does
  // not depend on the envelope's exact size.
  EXPECT_TRUE(capped.error().message().starts_with("the clipboard holds 1000 bytes, over the 9"))
      << capped.error().message();
  // 40 bytes beyond the text are enough for the envelope, so the same request now succeeds.
  auto fits = RequestRig::answered(rig.start(proto::encode(rt::clipboard_request(5000)), 1040));
  ASSERT_EQ(fits.result_case(), pb::RequestReply::kClipboardRead) << rt::error_of(fits);
  EXPECT_LE(proto::encode(fits).size(), 1040u);
}

// Exercises StillEncodeSlots directly, without encoding: two coroutines take the permits, a third
// has to wait, and giving one permit back lets it through.
TEST(RequestPlaneHandler, AtMostTwoScreenshotsEncodeAtOnce) {
  StillEncodeSlots slots(2);
  std::mutex mu;
  // Declared after slots so that it is destroyed first: the permits are returned while the slots
  // still exist.
  std::vector<StillEncodeSlots::Permit> held;
  // The coroutine reaches its captures through this closure, so hold has to be a named local that
  // outlives the calls; a temporary lambda would leave them dangling after the first suspension.
  auto hold = [&]() -> boost::asio::awaitable<void> {
    auto permit = co_await slots.acquire();
    // Locked after the co_await, so the mutex is not held while a coroutine is suspended. Moving
    // the permit into held keeps the slot taken once the coroutine has ended.
    std::lock_guard lock(mu);
    held.push_back(std::move(permit));
  };
  RequestRig rig;
  auto first = capture_test::start_on_strand(rig.executor(), hold());
  auto second = capture_test::start_on_strand(rig.executor(), hold());
  // Both permits must be held before the third coroutine starts, otherwise it could win a free
  // slot and finish.
  first.get();
  second.get();
  auto third = capture_test::start_on_strand(rig.executor(), hold());
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    // Destroying a permit frees its slot, which is what resumes the waiting coroutine.
    held.pop_back();
  }
  EXPECT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Places are counted by ownership: admission refuses at once when full instead of waiting, and
// destroying a Place gives its slot back.
TEST(RequestPlaneHandler, AdmissionHoldsSixteenPlacesAndFreesThemWithTheirRequests) {
  auto admission = std::make_shared<RequestAdmission>(kMaxRequestsInFlight);
  std::vector<RequestAdmission::Place> places;
  for (std::size_t i = 0; i < kMaxRequestsInFlight; ++i) {
    auto place = RequestAdmission::try_admit(admission);
    ASSERT_TRUE(place.has_value());
    places.push_back(std::move(*place));
  }
  EXPECT_FALSE(RequestAdmission::try_admit(admission).has_value());
  places.pop_back();
  // The admitted place is a temporary that dies at the end of this statement, so the count on the
  // next line is back to 15 and not 16.
  EXPECT_TRUE(RequestAdmission::try_admit(admission).has_value());
  EXPECT_EQ(admission->in_flight(), kMaxRequestsInFlight - 1);

  // busy_reply is given the encoded request, so that even a refused client gets its own request id
  // back.
  const auto busy = busy_reply(proto::encode(rt::envelope_v2()));
  EXPECT_EQ(busy.request_id(), "rq");
  EXPECT_EQ(rt::error_of(busy), "internal_error: the request plane is already serving 16 requests");
}

}  // namespace
}  // namespace velkor::server
