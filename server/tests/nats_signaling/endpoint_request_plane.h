#pragma once
// The request plane as the signaling endpoint serves it: a hub whose capture handles carry the request
// rig's still latch (so the endpoint spawns the listener), a live test source behind it and an input
// thread that carries out every batch, and the two requests the endpoint tests ask with.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "request_plane/request_nats.h"
#include "session_hub/session_rig.h"
#include "support/capture_test_support.h"

namespace velkor::server::endpoint_testing {

namespace rt = request_testing;
namespace pb = remote_desktop::v1;

// The size of the rig's test source.
inline constexpr std::uint32_t kSourceWidth = 320;
inline constexpr std::uint32_t kSourceHeight = 180;

// Shows the test source and answers every input batch with one "done" per action.
inline void serve_request_plane_desktop(rt::RequestRig& rig) {
  rig.show_source(kSourceWidth, kSourceHeight);
  rig.on_input([](InputCommand command) {
    if (auto* batch = std::get_if<InputCommand::Batch>(&command.command)) {
      (void)batch->reply.send(std::vector<ActionOutcome>(batch->actions.size(), ActionOutcome::done()));
    }
  });
}

// Capture handles with the rig's still latch: the endpoint then serves the request plane.
inline CaptureHandles request_plane_capture_handles(const rt::RequestRig& rig) {
  CaptureHandles capture = session_testing::rig_capture_handles();
  capture.still_latch = rig.latch;
  return capture;
}

// How many times a request listener has subscribed so far.
inline std::size_t request_listeners_started(const common::LogCapture& logs) {
  return capture_test::lines_starting_with(logs, kNatsSignalingLogTarget,
                                           "request plane listening on " + rt::Requester::subject());
}

// Waits until the `count`th listener has subscribed on `host` and the server has read the subscription.
inline void wait_for_request_listener(const common::LogCapture& logs, std::size_t count,
                                      natsConnection* host) {
  EXPECT_TRUE(testing::eventually([&] { return request_listeners_started(logs) >= count; }));
  EXPECT_EQ(natsConnection_Flush(host), NATS_OK);
}

// One click on the source, pinned to its size: answered with one action done.
inline void expect_act_served(rt::Requester& requester, const std::string& reply_subject) {
  auto envelope = rt::act_request(kSourceWidth, kSourceHeight, kSourceWidth, kSourceHeight);
  *envelope.mutable_act()->add_actions() = rt::click_at(10, 10);
  const auto reply = requester.ask(envelope, reply_subject);
  ASSERT_EQ(reply.result_case(), pb::RequestReply::kAct) << rt::error_of(reply);
  ASSERT_EQ(reply.act().results_size(), 1);
  EXPECT_EQ(reply.act().results(0).status(), pb::ACTION_STATUS_DONE);
}

// A screenshot at half the source's size: answered with an image of that size.
inline void expect_screenshot_served(rt::Requester& requester, const std::string& reply_subject) {
  const auto reply =
      requester.ask(rt::screenshot_request(kSourceWidth / 2, kSourceHeight / 2, 1), reply_subject);
  ASSERT_EQ(reply.result_case(), pb::RequestReply::kScreenshot) << rt::error_of(reply);
  EXPECT_EQ(reply.screenshot().width(), kSourceWidth / 2);
  EXPECT_EQ(reply.screenshot().height(), kSourceHeight / 2);
  EXPECT_FALSE(reply.screenshot().data().empty());
}

}  // namespace velkor::server::endpoint_testing
