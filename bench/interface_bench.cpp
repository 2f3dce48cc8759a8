// The interface over the test bridge host: the `MachineStore` start and the setup screen's first paint.
//
// 1. Store start: the nine reads the `MachineStore` issues at once (compute_status, local_policy,
//    app_preferences, live_sessions, machine_description, pending_consent, host_capabilities,
//    capture_permissions, reachability), sent together on one bridge WebSocket as the page sends
//    them, timed from the first send to the ninth answer. The host runs the real dispatcher over a
//    real supervisor without a daemon (the commands tests' world). Baseline in the same run, each
//    round: nine `app_version` calls the same way (the socket, the host and the dispatcher, with the
//    cheapest command).
// 2. First paint: bench/interface_first_paint.mjs in headless Chromium, the setup screen from a warm
//    cache against a page of the same host that holds only the same heading.
//
//   velkor-interface-bench [--rounds 200] [--paints 20]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/command_world.h"
#include "commands/test_bridge_host.h"

namespace {

namespace beast = boost::beast;

const std::filesystem::path kInterfaceBuild = VELKOR_UI_BUILD_DIR;
const std::filesystem::path kFirstPaintScript = VELKOR_FIRST_PAINT_SCRIPT;

class InterfaceBenchWorld final : public velkor::app::test::CommandWorld {
 public:
  const velkor::app::CommandContext& context() const { return context_; }
  velkor::desktop_core::ComputeSupervisor& supervisor() { return *supervisor_; }
  std::filesystem::path scratch() const { return data_dir(); }
  void TestBody() override {}
};

// One bridge WebSocket, as the page's test transport opens it.
class BridgeClient {
 public:
  explicit BridgeClient(std::uint16_t port) : ws_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // As a browser's socket: every call goes out when it is written.
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge");
    ws_.text(true);
  }

  // Sends every call at once, then reads until each has its answer; the milliseconds that took, or a
  // negative figure when an answer is not {ok: true}.
  double round(const std::vector<std::string>& names) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& name : names) {
      ws_.write(boost::asio::buffer(
          nlohmann::json({{"id", next_id_++}, {"name", name}, {"args", nlohmann::json::object()}}).dump()));
    }
    for (std::size_t answered = 0; answered < names.size();) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!message.is_object() || !message.contains("id")) continue;  // an event
      if (!message.value("ok", false)) {
        std::fprintf(stderr, "a read failed: %s\n", message.dump().c_str());
        return -1;
      }
      ++answered;
    }
    return velkor::bench::ms_since(start);
  }

 private:
  boost::asio::io_context io_;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int next_id_ = 1;
};

void print_row(const char* name, const std::vector<double>& values, const char* unit, double scale) {
  std::printf("%-44s p50 %8.2f %s   p90 %8.2f %s   max %8.2f %s   (n=%zu)\n", name,
              velkor::bench::percentile(values, 0.5) * scale, unit,
              velkor::bench::percentile(values, 0.9) * scale, unit,
              velkor::bench::percentile(values, 1.0) * scale, unit, values.size());
}

// The built interface and, beside it, the baseline page.
std::filesystem::path served_root(const std::filesystem::path& scratch) {
  const auto root = scratch / "served";
  std::filesystem::copy(kInterfaceBuild, root, std::filesystem::copy_options::recursive);
  std::ofstream(root / "empty.html")
      << "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velkor</title>"
         "</head><body><h1>Connect this machine</h1></body></html>\n";
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  int paints = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--paints") paints = std::atoi(argv[i + 1]);
  }
  if (!std::filesystem::exists(kInterfaceBuild / "index.html")) {
    std::fprintf(stderr, "the interface is not built: run `npm ci && npm run build` in ui/\n");
    return 1;
  }

  InterfaceBenchWorld world;
  world.supervisor().publish_status(velkor::compute_core::ComputeStatus::not_enrolled());
  velkor::app::test::TestBridgeHost host(served_root(world.scratch()),
                                         velkor::app::test::dispatcher_handler(world.context()));
  host.set_cache_control("max-age=3600");
  std::printf("%s, %u hardware threads\n", velkor::bench::machine_model().c_str(),
              std::thread::hardware_concurrency());

  const std::vector<std::string> store_reads = {"compute_status",    "local_policy",        "app_preferences",
                                                "live_sessions",     "machine_description", "pending_consent",
                                                "host_capabilities", "capture_permissions", "reachability"};
  const std::vector<std::string> baseline(store_reads.size(), "app_version");
  std::vector<double> store;
  std::vector<double> plain;
  BridgeClient client(host.port());
  // One uncounted round of each first.
  for (int round = -1; round < rounds; ++round) {
    const double reads = client.round(store_reads);
    const double cheap = client.round(baseline);
    if (reads < 0 || cheap < 0) return 1;
    if (round < 0) continue;
    store.push_back(reads);
    plain.push_back(cheap);
  }
  print_row("store start: the nine reads", store, "ms", 1);
  print_row("baseline: nine app_version calls", plain, "ms", 1);

  const auto origin = "http://127.0.0.1:" + std::to_string(host.port());
  const auto command = "node '" + kFirstPaintScript.string() + "' '" + host.page_url() + "' '" + origin +
                       "/empty.html' " + std::to_string(paints);
  FILE* browser = ::popen(command.c_str(), "r");
  if (browser == nullptr) return 1;
  std::map<std::string, std::vector<double>> fcp;
  std::map<std::string, std::vector<double>> heading;
  char line[512];
  while (std::fgets(line, sizeof line, browser) != nullptr) {
    const auto report = nlohmann::json::parse(line, nullptr, false);
    if (!report.is_object() || !report.contains("side")) {
      std::fprintf(stderr, "browser: %s", line);
      continue;
    }
    const std::string side = report["side"];
    if (report["fcp"].is_number()) fcp[side].push_back(report["fcp"].get<double>());
    heading[side].push_back(report["heading"].get<double>());
  }
  if (::pclose(browser) != 0) return 1;
  print_row("first paint of the setup screen: heading", heading["setup"], "ms", 1);
  print_row("first paint of the setup screen: FCP", fcp["setup"], "ms", 1);
  print_row("baseline: heading-only page: heading", heading["empty"], "ms", 1);
  print_row("baseline: heading-only page: FCP", fcp["empty"], "ms", 1);
  return 0;
}
