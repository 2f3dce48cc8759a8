// The test host itself, through a plain HTTP and WebSocket client: what it serves and how its scripted
// mode answers and forwards events.

#include <fstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "test_bridge_host.h"
#include "testing/scratch_dir.h"

namespace velkor::app::test {
namespace {

namespace host_http = boost::beast::http;
namespace host_ws = boost::beast::websocket;
using HostTcp = boost::asio::ip::tcp;

struct HostReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

HostReply host_get(std::uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(HostTcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  host_http::request<host_http::empty_body> request(host_http::verb::get, target, 11);
  request.set(host_http::field::host, "127.0.0.1");
  host_http::write(stream, request);
  boost::beast::flat_buffer buffer;
  host_http::response<host_http::string_body> response;
  host_http::read(stream, buffer, response);
  return {response.result_int(), std::string(response[host_http::field::content_type]), response.body()};
}

class TestBridgeHostTest : public ::testing::Test {
 protected:
  TestBridgeHostTest() {
    std::filesystem::create_directories(root_.path() / "site" / "_app");
    std::ofstream(root_.path() / "site" / "index.html") << "<!doctype html>";
    std::ofstream(root_.path() / "site" / "_app" / "start.js") << "export {};";
    std::ofstream(root_.path() / "outside.txt") << "secret";
  }

  testing::ScratchDir root_{"bridge-host"};
};

TEST_F(TestBridgeHostTest, ServesTheBuiltFilesWithTheirTypesAndNothingOutsideThem) {
  TestBridgeHost host(root_.path() / "site", scripted_handler({}));
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
  };
  for (const auto& [target, status, content_type] : {
           Case{"/", 200, "text/html"},
           Case{"/?bridge=ws://127.0.0.1:1/bridge", 200, "text/html"},
           Case{"/_app/start.js", 200, "text/javascript"},
           Case{"/_app/missing.js", 404, "text/plain; charset=utf-8"},
           Case{"/../outside.txt", 404, "text/plain; charset=utf-8"},
           Case{"/_app/../../outside.txt", 404, "text/plain; charset=utf-8"},
           Case{"/_app", 404, "text/plain; charset=utf-8"},
       }) {
    SCOPED_TRACE(target);
    const auto reply = host_get(host.port(), target);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.content_type, content_type);
    EXPECT_NE(reply.body, "secret");
  }
}

TEST_F(TestBridgeHostTest, ScriptedModeAnswersFromItsTableAndCarriesEvents) {
  TestBridgeHost host(root_.path() / "site", scripted_handler({
                                                 {"app_version", CommandOutcome(nlohmann::ordered_json("1.1.0"))},
                                                 {"sign_out", std::unexpected(CommandRejection::of(
                                                                  {client_core::ErrorCode::offline, "down"}))},
                                             }));
  boost::asio::io_context io;
  host_ws::stream<boost::beast::tcp_stream> ws(io);
  boost::beast::get_lowest_layer(ws).connect(HostTcp::endpoint(boost::asio::ip::address_v4::loopback(), host.port()));
  ws.handshake("127.0.0.1", "/bridge");
  auto next = [&] {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  };

  const std::vector<std::pair<nlohmann::json, nlohmann::json>> exchanges{
      {{{"id", 1}, {"name", "app_version"}, {"args", nlohmann::json::object()}},
       {{"id", 1}, {"ok", true}, {"value", "1.1.0"}}},
      {{{"id", 2}, {"name", "sign_out"}}, {{"id", 2}, {"ok", false}, {"error", {{"code", "offline"}, {"detail", "down"}}}}},
      {{{"id", "x"}, {"name", "nothing_such"}, {"args", {{"a", 1}}}},
       {{"id", "x"}, {"ok", false}, {"error", command_not_found_text("nothing_such")}}},
  };
  for (const auto& [call, answer] : exchanges) {
    SCOPED_TRACE(call.dump());
    ws.write(boost::asio::buffer(call.dump()));
    EXPECT_EQ(next(), answer);
  }
  EXPECT_EQ(host.call_names(), (std::vector<std::string>{"app_version", "sign_out", "nothing_such"}));

  host.emit("compute://reachability", R"("reachable")");
  EXPECT_EQ(next(), (nlohmann::json{{"event", "compute://reachability"}, {"payload", "reachable"}}));
}

}  // namespace
}  // namespace velkor::app::test
