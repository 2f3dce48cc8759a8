/*
 * Turns one encoded request into one reply: the envelope is decoded, its protocol version checked,
 * and its verb served from the shared context, with the request id stamped on the result.
 * Screenshots and display sizes come from the still latch, while actions and cursor queries go as
 * commands to the input thread and clipboard reads to the clipboard task, each answering through a
 * oneshot. Failures become error replies with a code. Requests may overlap, so the context also
 * holds the shared limits on requests in flight and on concurrent still encodes.
 */
#include "server/request_plane/request_plane.h"

#include "common/log.h"
#include "proto/decode.h"
#include "request_plane/request_replies.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "server/input_capture/injection_action.h"
#include "server/still_capture/still_encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace velkor::server {

namespace pb = remote_desktop::v1;
using request_detail::error_reply;

namespace {

// Every scope where the request plane falls back on one: one logger.
std::shared_ptr<spdlog::logger> request_plane_log() {
  return common::logger(kRequestPlaneLogTarget);
}

// ---- the display size check ---------------------------------------------------------------------

struct DisplaySize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The capture source's current output size, checked against the size the client pinned and its
// viewport.
// `request` is an ActRequest or a CursorPositionRequest, which share these four fields.
template <class Request>
std::expected<DisplaySize, pb::RequestReply> checked_display_size(const RequestPlaneContext& context,
                                                                  const Request& request) {
  const std::uint32_t pinned_width = request.pinned_display_width();
  const std::uint32_t pinned_height = request.pinned_display_height();
  // The size known right now, without waiting for a frame as the display size and screenshot verbs
  // do.
  const CaptureSize size = context.still_latch->source_pad_size();
  if (!size) return std::unexpected(error_reply(kFrameUnavailable, kNoFrameText));
  const auto [width, height] = *size;
  // Compares shapes, not sizes, by cross-multiplying. Pinned 1920x1080 against a 1280x720 source
  // gives 1382400 on both sides and passes; against 1280x800 it gives 1382400 and 1536000, a
  // difference of 0.1, and is refused. The 0.001 tolerance lets through a size that rounding has
  // moved slightly off the ratio. The products are doubles because two 32-bit sizes can overflow a
  // 32-bit product.
  const double a = double(pinned_height) * width;
  const double b = double(height) * pinned_width;
  // A zero in any of the four sizes makes one product 0. It is refused before the division, which
  // would be 0 by 0 if both were.
  if (a == 0 || b == 0 || std::abs(b - a) / std::max(a, b) >= 0.001) {
    return std::unexpected(
        error_reply(kViewportInvalidated, fmt::format("the display is {}x{} but this session pinned {}x{}",
                                                      width, height, pinned_width, pinned_height)));
  }
  if (request.viewport_width() == 0 || request.viewport_height() == 0) {
    return std::unexpected(error_reply(kInvalidRequest, "the viewport is empty"));
  }
  return DisplaySize{width, height};
}

// The monitor's origin is read afresh at each call, but the display size is the one the caller has
// already checked, so the mapping and the reply agree on it. Call it only after
// checked_display_size, which also rules out an empty viewport.
template <class Request>
PointMapping mapping_for(const RequestPlaneContext& context, const Request& request, DisplaySize display) {
  const desktop::CaptureGeometry geometry = context.capture_geometry.borrow();
  return PointMapping{request.viewport_width(), request.viewport_height(), display.width,
                      display.height,           geometry.monitor_left,     geometry.monitor_top};
}

// Queues `command` for the input thread, waiting for room; false when the thread is gone.
boost::asio::awaitable<bool> send_input(const RequestPlaneContext& context, InputCommand command) {
  // The context is const and shared by concurrent requests, so the send goes through a copy of its
  // sender.
  runtime::Sender<InputCommand> input = context.input_commands;
  auto sent = co_await input.send(std::move(command));
  co_return sent.has_value();
}

// ---- commands to the input thread and the clipboard task ----------------------------------------

InputCommand batch_command(std::vector<InjectionAction> actions, runtime::Sender<ClipboardCommand> clipboard,
                           runtime::OneshotSender<std::vector<ActionOutcome>> reply) {
  return InputCommand{InputCommand::Batch{std::move(actions), std::move(clipboard), std::move(reply)}};
}

InputCommand pointer_command(runtime::OneshotSender<PointerAnswer> reply) {
  return InputCommand{InputCommand::PointerPosition{std::move(reply)}};
}

ClipboardCommand clipboard_read_command(runtime::OneshotSender<ClipboardReadAnswer> answer) {
  return ClipboardCommand{ClipboardCommand::Read{std::move(answer)}};
}

// The answer on `receiver`, or nothing once `deadline` passes first.
template <class T>
boost::asio::awaitable<std::optional<std::expected<T, runtime::OneshotError>>> answer_before(
    runtime::OneshotReceiver<T>& receiver, runtime::Clock& clock, runtime::Clock::time_point deadline) {
  // Two layers tell the outcomes apart: an empty optional means the deadline came first, an error
  // inside it means the sender went away without answering, and a value is the answer. The
  // deadline's handler does nothing because leaving the optional empty is already its result.
  std::optional<std::expected<T, runtime::OneshotError>> answer;
  auto on_answer = [&answer](std::expected<T, runtime::OneshotError> got) { answer = std::move(got); };
  auto on_deadline = [] {};
  runtime::Select select;
  select.on(runtime::branch::recv(receiver), on_answer)
      .on(runtime::branch::deadline(clock, deadline), on_deadline);
  co_await select.run();
  co_return answer;
}

// ---- the verbs ----------------------------------------------------------------------------------

pb::RequestReply display_size_reply(const std::expected<StillFrame, StillError>& frame) {
  // A missing frame is not an error for this verb. The display size message is present either way,
  // with `available` left false and both sizes 0 when there is no frame.
  pb::RequestReply reply;
  auto& size = *reply.mutable_display_size();
  if (frame) {
    size.set_width(frame->width);
    size.set_height(frame->height);
    size.set_available(true);
  }
  return reply;
}

boost::asio::awaitable<pb::RequestReply> serve_display_size(const RequestPlaneContext& context) {
  auto frame = co_await wait_still_frame(context.still_latch, kRequestFrameWait, *context.clock);
  co_return display_size_reply(frame);
}

// Everything an encode needs, held by value, since the blocking pool runs it away from the
// request's coroutine. The call operator is what the pool invokes.
struct EncodeJob {
  StillFrame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool png = false;
  std::uint8_t quality = 0;
  std::uint64_t max_bytes = 0;
  std::uint8_t min_quality = 0;

  std::expected<EncodedStill, StillError> operator()() const {
    return encode_still(frame, width, height, png, quality, max_bytes, min_quality);
  }
};

// Both qualities are capped at 100 before they are narrowed to 8 bits. A plain cast would wrap,
// turning 300 into 44 instead of 100. The format test treats everything but PNG as JPEG, so the
// caller must have refused other formats first.
EncodeJob encode_job(StillFrame frame, const pb::ScreenshotRequest& request, std::uint64_t max_bytes) {
  return EncodeJob{std::move(frame),
                   request.viewport_width(),
                   request.viewport_height(),
                   request.format() == pb::SCREENSHOT_FORMAT_PNG,
                   static_cast<std::uint8_t>(std::min<std::uint32_t>(request.quality(), 100)),
                   max_bytes,
                   static_cast<std::uint8_t>(std::min<std::uint32_t>(request.min_quality(), 100))};
}

pb::RequestReply screenshot_reply(EncodedStill still) {
  pb::RequestReply reply;
  auto& shot = *reply.mutable_screenshot();
  shot.set_data(std::string(still.data.begin(), still.data.end()));
  shot.set_width(still.width);
  shot.set_height(still.height);
  shot.set_captured_at_unix_ms(still.captured_at_unix_ms);
  shot.set_source_width(still.source_width);
  shot.set_source_height(still.source_height);
  return reply;
}

// A frame over the byte limit has its own code, so the client can tell it from a broken encode,
// and it is not logged. Other failures are logged with the request session and reported as
// internal errors.
pb::RequestReply encode_failure_reply(const StillError& error, const std::string& request_session_id) {
  if (error.kind == StillErrorKind::kFrameTooLarge) {
    return error_reply(kFrameTooLarge, "the encoded frame exceeds the transport cap");
  }
  const std::string text = still_error_text(error);
  request_plane_log()->warn("screenshot encode failed for request session {}: {}", request_session_id, text);
  return error_reply(kInternalError, text);
}

boost::asio::awaitable<pb::RequestReply> serve_screenshot(const RequestPlaneContext& context,
                                                          const pb::ScreenshotRequest& request,
                                                          const std::string& request_session_id,
                                                          std::optional<std::uint64_t> budget) {
  // Checked before the wait, so a request that can never succeed takes up neither the frame wait
  // nor an encode slot.
  if (request.format() != pb::SCREENSHOT_FORMAT_JPEG && request.format() != pb::SCREENSHOT_FORMAT_PNG) {
    co_return error_reply(kInvalidRequest, "image format is unspecified");
  }
  auto frame = co_await wait_still_frame(context.still_latch, kRequestFrameWait, *context.clock);
  if (!frame) co_return error_reply(kFrameUnavailable, kNoFrameText);

  // Combines the client's own limit with what the transport leaves beside the request id, so the
  // encoder works to a size that the reply can carry.
  const std::uint64_t max_bytes = request_detail::screenshot_byte_limit(request.max_bytes(), budget);
  EncodeJob job = encode_job(std::move(*frame), request, max_bytes);
  // Taken only once there is a frame to encode, so a request waiting for capture does not hold a
  // slot. The frame was chosen before this wait and can be older by the time it is encoded. The
  // permit lives to the end of the coroutine, which returns it on every path, including the failed
  // ones.
  StillEncodeSlots::Permit permit = co_await context.encode_slots->acquire();
  // Still empty after the try only if the run threw. A failure that the encoder itself reports
  // sits in the inner expected and is answered separately.
  std::optional<std::expected<EncodedStill, StillError>> encoded;
  try {
    encoded.emplace(co_await context.blocking->run(std::move(job)));
  } catch (const std::exception&) {
    // The encode could not run to its end (no memory, a pool that stopped); nothing else to say.
  }
  if (!encoded) co_return error_reply(kInternalError, "still encode task failed");
  if (!*encoded) co_return encode_failure_reply(encoded->error(), request_session_id);
  co_return screenshot_reply(std::move(**encoded));
}

// Results keep the order of the outcomes, so a client can pair them with its actions by position.
// One failed action does not make the reply an error: its code and message sit in its own result,
// and a skipped action is marked as not run, without an error.
pb::RequestReply act_reply(const std::vector<ActionOutcome>& outcomes, DisplaySize display) {
  pb::RequestReply reply;
  auto& act = *reply.mutable_act();
  for (const auto& outcome : outcomes) {
    auto& result = *act.add_results();
    switch (outcome.kind) {
      case ActionOutcome::Kind::kDone:
        result.set_status(pb::ACTION_STATUS_DONE);
        break;
      case ActionOutcome::Kind::kFailed:
        result.set_status(pb::ACTION_STATUS_FAILED);
        result.mutable_error()->set_code(std::string(kInjectionFailed));
        result.mutable_error()->set_message(outcome.error);
        break;
      case ActionOutcome::Kind::kSkipped:
        result.set_status(pb::ACTION_STATUS_NOT_RUN);
        break;
    }
  }
  // The size that the points were mapped against, not one read again after the injection.
  act.set_display_width(display.width);
  act.set_display_height(display.height);
  return reply;
}

boost::asio::awaitable<pb::RequestReply> serve_act(const RequestPlaneContext& context,
                                                   const pb::ActRequest& request) {
  auto display = checked_display_size(context, request);
  if (!display) co_return std::move(display.error());
  const PointMapping mapping = mapping_for(context, request, *display);
  // The whole list is converted before anything is queued, so one invalid action refuses the
  // request with no input injected.
  auto actions = to_injection_batch(request.actions(), mapping);
  if (!actions) co_return error_reply(kInvalidRequest, actions.error().text());

  auto [reply_sender, reply_receiver] = runtime::make_oneshot<std::vector<ActionOutcome>>();
  InputCommand command =
      batch_command(std::move(*actions), context.clipboard_commands, std::move(reply_sender));
  if (!co_await send_input(context, std::move(command)))
    co_return error_reply(kInternalError, kInputNotRunningText);
  // The input thread bounds a batch itself (its own time limit, then the rest skipped).
  auto outcomes = co_await reply_receiver.recv();
  // The receive fails when the reply sender is destroyed unused. Some actions may have run by
  // then, so this error does not prove that nothing was injected.
  if (!outcomes) co_return error_reply(kInternalError, "the input injection thread dropped the batch");
  co_return act_reply(*outcomes, *display);
}

// The opposite direction to an action: the position read from the platform is turned back into the
// client's viewport coordinates. The display size comes from the same mapping, so the numbers in
// the reply belong together.
pb::RequestReply cursor_reply(const PointMapping& mapping, platform::PointerPosition position) {
  pb::RequestReply reply;
  const auto [x, y] = mapping.to_viewport(position);
  auto& cursor = *reply.mutable_cursor_position();
  cursor.set_x(x);
  cursor.set_y(y);
  cursor.set_display_width(mapping.display_width);
  cursor.set_display_height(mapping.display_height);
  return reply;
}

boost::asio::awaitable<pb::RequestReply> serve_cursor_position(const RequestPlaneContext& context,
                                                               const pb::CursorPositionRequest& request) {
  auto display = checked_display_size(context, request);
  if (!display) co_return std::move(display.error());

  auto [reply_sender, reply_receiver] = runtime::make_oneshot<PointerAnswer>();
  InputCommand command = pointer_command(std::move(reply_sender));
  if (!co_await send_input(context, std::move(command)))
    co_return error_reply(kInternalError, kInputNotRunningText);
  // The clock starts once the command is queued, so time spent waiting for room in the queue does
  // not count. Passing the deadline does not withdraw the command; only this request stops waiting
  // for it.
  const auto deadline = context.clock->deadline_after(kPointerAnswerWait);
  auto answer = co_await answer_before(reply_receiver, *context.clock, deadline);
  // Three layers are opened in order: no answer in time, a sender dropped without answering, and a
  // position read that failed with its own error. Each must be ruled out before the next is
  // dereferenced.
  if (!answer) co_return error_reply(kInternalError, "the input injection thread did not answer the query");
  if (!*answer) co_return error_reply(kInternalError, "the input injection thread dropped the query");
  if (!**answer) co_return error_reply(kInternalError, (**answer).error().text());
  // The geometry is read after the answer: a monitor change meanwhile moves the read-back with it.
  const PointMapping mapping = mapping_for(context, request, *display);
  co_return cursor_reply(mapping, ***answer);
}

pb::RequestReply clipboard_reply(ClipboardReadAnswer answer, std::uint64_t max_bytes) {
  switch (answer.kind) {
    case ClipboardReadAnswer::Kind::kUnavailable:
      return error_reply(kClipboardUnavailable, "this desktop has no usable clipboard");
    case ClipboardReadAnswer::Kind::kNotText:
      return error_reply(kClipboardUnavailable, "the clipboard holds content that is not text");
    case ClipboardReadAnswer::Kind::kText:
      break;
  }
  // The size is in bytes, not characters, and a text of exactly the limit still passes. A longer
  // text is refused whole rather than cut, so a client never takes part of the clipboard for all
  // of it.
  if (answer.text.size() > max_bytes) {
    return error_reply(kClipboardTooLarge, fmt::format("the clipboard holds {} bytes, over the {} byte limit",
                                                       answer.text.size(), max_bytes));
  }
  pb::RequestReply reply;
  reply.mutable_clipboard_read()->set_text(std::move(answer.text));
  return reply;
}

// Follows the same send-then-wait pattern as the cursor query, but a clipboard task that is gone,
// silent or drops the request is reported as an unavailable clipboard, not as an internal error.
boost::asio::awaitable<pb::RequestReply> serve_clipboard_read(const RequestPlaneContext& context,
                                                              const pb::ClipboardReadRequest& request,
                                                              std::optional<std::uint64_t> budget) {
  auto [answer_sender, answer_receiver] = runtime::make_oneshot<ClipboardReadAnswer>();
  runtime::Sender<ClipboardCommand> clipboard = context.clipboard_commands;
  ClipboardCommand command = clipboard_read_command(std::move(answer_sender));
  if (!co_await clipboard.send(std::move(command))) {
    co_return error_reply(kClipboardUnavailable, "the clipboard service is not running");
  }
  const auto deadline = context.clock->deadline_after(kClipboardAnswerWait);
  auto answer = co_await answer_before(answer_receiver, *context.clock, deadline);
  if (!answer) co_return error_reply(kClipboardUnavailable, "the clipboard did not answer");
  if (!*answer) co_return error_reply(kClipboardUnavailable, "the clipboard dropped the request");
  // The limit is applied to the answer here and is not part of the read command, so the clipboard
  // task hands over its text whatever the length.
  const std::uint64_t max_bytes = request_detail::clipboard_byte_limit(request.max_bytes(), budget);
  co_return clipboard_reply(std::move(**answer), max_bytes);
}

boost::asio::awaitable<pb::RequestReply> serve_envelope(const RequestPlaneContext& context,
                                                        const pb::RequestEnvelope& envelope,
                                                        std::uint64_t max_reply_bytes) {
  // Checked before the verb is looked at, so no request in another protocol version reaches the
  // input thread or the clipboard. The reply names both versions.
  if (envelope.protocol_version() != kRequestPlaneProtocol) {
    co_return error_reply(kUnsupportedProtocolVersion,
                          fmt::format("this target speaks request-plane protocol {}, not {}",
                                      kRequestPlaneProtocol, envelope.protocol_version()));
  }
  // The request id travels in every reply, so the budgets of the capped replies count it.
  const std::optional<std::uint64_t> budget =
      request_detail::budget_beside_id(max_reply_bytes, envelope.request_id());
  // Only the screenshot and the clipboard read receive the budget, as their replies carry data
  // whose size depends on the screen or the clipboard.
  switch (envelope.verb_case()) {
    case pb::RequestEnvelope::kDisplaySize:
      co_return co_await serve_display_size(context);
    case pb::RequestEnvelope::kScreenshot:
      co_return co_await serve_screenshot(context, envelope.screenshot(), envelope.request_session_id(),
                                          budget);
    case pb::RequestEnvelope::kAct:
      co_return co_await serve_act(context, envelope.act());
    case pb::RequestEnvelope::kCursorPosition:
      co_return co_await serve_cursor_position(context, envelope.cursor_position());
    case pb::RequestEnvelope::kClipboardRead:
      co_return co_await serve_clipboard_read(context, envelope.clipboard_read(), budget);
    case pb::RequestEnvelope::VERB_NOT_SET:
      break;
  }
  co_return error_reply(kInvalidRequest, "no verb set");
}

}  // namespace

// The slots and the admission count are created here, so their limits hold across all requests
// that share this context; a second context would have limits of its own. The blocking pool is
// kept as a bare pointer and must outlive the context and every request still running on it.
std::shared_ptr<RequestPlaneContext> make_request_plane_context(
    std::shared_ptr<StillLatch> still_latch, runtime::Sender<InputCommand> input_commands,
    runtime::Sender<ClipboardCommand> clipboard_commands,
    runtime::WatchReceiver<desktop::CaptureGeometry> capture_geometry, runtime::BlockingPool& blocking,
    std::shared_ptr<runtime::Clock> clock) {
  // A null clock selects the system clock. The frame waits and answer deadlines all go through
  // this clock, so a caller can pass one that it controls.
  if (!clock) clock = std::make_shared<runtime::SystemClock>();
  return std::make_shared<RequestPlaneContext>(
      RequestPlaneContext{std::move(still_latch), std::move(input_commands), std::move(clipboard_commands),
                          std::move(capture_geometry), &blocking, std::move(clock),
                          std::make_shared<StillEncodeSlots>(kMaxConcurrentStillEncodes),
                          std::make_shared<RequestAdmission>(kMaxRequestsInFlight)});
}

// The shared pointer is held in this coroutine's frame, and the verbs borrow the context and the
// envelope by reference. Both stay alive across each suspension because this frame waits for the
// verb to finish.
boost::asio::awaitable<pb::RequestReply> handle_request(std::shared_ptr<const RequestPlaneContext> context,
                                                        std::vector<std::uint8_t> payload,
                                                        std::uint64_t max_reply_bytes) {
  auto envelope = proto::decode_request_envelope(payload);
  if (!envelope) {
    request_plane_log()->warn("undecodable request-plane envelope: {}", envelope.error().text());
    // Without an envelope there is no request id to return, so the reply is stamped with an empty
    // one.
    co_return request_detail::stamped(error_reply(kInvalidRequest, "undecodable envelope"), {});
  }
  auto reply = co_await serve_envelope(*context, *envelope, max_reply_bytes);
  co_return request_detail::stamped(std::move(reply), envelope->request_id());
}

// Decodes the payload only to find the request id and serves nothing. A payload that does not
// decode still gets the busy reply, with an empty id. It is a plain function that never suspends,
// so the listener can refuse a request without starting a task.
pb::RequestReply busy_reply(const std::vector<std::uint8_t>& payload) {
  auto envelope = proto::decode_request_envelope(payload);
  return request_detail::stamped(
      error_reply(kInternalError,
                  fmt::format("the request plane is already serving {} requests", kMaxRequestsInFlight)),
      envelope ? envelope->request_id() : std::string());
}

}  // namespace velkor::server
