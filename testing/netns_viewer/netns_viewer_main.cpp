// velkor-netns-viewer: the test viewer (WebrtcViewer) in a network namespace of its own, for the
// tests that shape what a host sends to one viewer (testing/include/testing/netns_viewer.h).
//
// On start it unshares its network namespace and writes {"ready":true}; then each stdin line is a
// request, answered by one stdout line {"ok":true,...} or {"ok":false,"error":"..."}:
//   {"op":"start","address":A,"video_codec":C,"input_label":L}   the viewer, gathering on A
//   {"op":"offer"}                      replies {"sdp":...}
//   {"op":"answer","sdp":S}
//   {"op":"candidate","mline":M,"candidate":C}
//   {"op":"candidates"}                 replies {"candidates":[{"mline":M,"candidate":C},...]}
//   {"op":"status"}                     replies frames, width/height, ice and the rtp counters
// It exits when stdin closes.

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "testing/webrtc_viewer.h"

namespace {

using Json = nlohmann::json;
using velkor::testing::WebrtcViewer;

Json failure(const std::string& error) {
  return Json{{"ok", false}, {"error", error}};
}

Json status_of(const WebrtcViewer& viewer) {
  const auto rtp = viewer.rtp_stats();
  Json reply{{"ok", true},
             {"frames", viewer.decoded_video_frames()},
             {"ice", viewer.ice_connection_state()},
             {"rtp",
              {{"pushed", rtp.pushed},
               {"lost", rtp.lost},
               {"rtx_requests", rtp.rtx_requests},
               {"rtx_repaired", rtp.rtx_repaired}}}};
  if (const auto size = viewer.video_size()) {
    reply["width"] = size->first;
    reply["height"] = size->second;
  }
  return reply;
}

Json handle(const Json& request, std::unique_ptr<WebrtcViewer>& viewer) {
  const std::string op = request.value("op", "");
  if (op == "start") {
    if (viewer) return failure("already started");
    velkor::testing::WebrtcViewerOptions options;
    options.local_addresses = {request.value("address", "")};
    options.video_codec = request.value("video_codec", options.video_codec);
    options.input_label = request.value("input_label", options.input_label);
    options.latency_ms = request.value("latency_ms", options.latency_ms);
    viewer = std::make_unique<WebrtcViewer>(options);
    return Json{{"ok", true}};
  }
  if (!viewer) return failure("not started");
  if (op == "offer") {
    auto sdp = viewer->offer();
    if (!sdp) return failure(sdp.error());
    return Json{{"ok", true}, {"sdp", *sdp}};
  }
  if (op == "answer") {
    auto accepted = viewer->accept_answer(request.value("sdp", ""));
    if (!accepted) return failure(accepted.error());
    return Json{{"ok", true}};
  }
  if (op == "candidate") {
    viewer->add_remote_candidate(request.value("mline", 0U), request.value("candidate", ""));
    return Json{{"ok", true}};
  }
  if (op == "candidates") {
    Json list = Json::array();
    for (const auto& c : viewer->take_local_candidates())
      list.push_back({{"mline", c.mline}, {"candidate", c.candidate}});
    return Json{{"ok", true}, {"candidates", list}};
  }
  if (op == "status") return status_of(*viewer);
  return failure("unknown op " + op);
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::cerr << "cannot unshare the network namespace: " << std::strerror(errno) << std::endl;
    return 1;
  }
  gst_init(nullptr, nullptr);
  std::cout << Json{{"ready", true}}.dump() << std::endl;
  std::unique_ptr<WebrtcViewer> viewer;
  for (std::string line; std::getline(std::cin, line);) {
    const Json request = Json::parse(line, nullptr, false);
    Json reply;
    try {
      reply = request.is_object() ? handle(request, viewer) : failure("not a JSON object: " + line);
    } catch (const std::exception& error) {
      reply = failure(error.what());
    }
    std::cout << reply.dump() << std::endl;
  }
  viewer.reset();
  return 0;
}
