// The synchronous commands through the bridge's entry (`bridge_invoke`, which calls `invoke_handler`)
// against a real supervisor without a daemon: the commands tests' world (scratch files, a seed in
// memory, a recording opener, a stand-in updater). Each call is timed alone, from handing the bridge
// its name and a ready argument object to the answer's delivery; the argument object is copied before
// the clock starts, as the bridge owns what it parsed.
// Baselines in the same run: an empty std::function call (the answer's delivery alone) and the parse
// of the same arguments' JSON text (what the bridge does before it dispatches).
// Rounds go through every command in table order, so that no command runs alone in a hot cache.
//
//   velkor-dispatch-bench [--calls 20000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "commands/command_world.h"
#include "commands/dispatcher.h"

namespace {

// The world's fixture, built outside a test run.
class DispatchBenchWorld final : public velkor::app::test::CommandWorld {
 public:
  const velkor::app::CommandContext& context() const { return context_; }
  void TestBody() override {}
};

// The arguments a command needs to take its main path; the rest take none.
nlohmann::json dispatch_bench_args(std::string_view name) {
  if (name == "decide_consent") return {{"requestId", 1}, {"approved", false}};   // nothing pending: ignored
  if (name == "open_permission_settings") return {{"pane", "screen_recording"}};  // no such pane on Linux
  if (name == "open_plans") return {{"url", "https://console.velkor.io/billing/org-1"}};
  return nlohmann::json::object();
}

struct DispatchSamples {
  std::string name;
  std::vector<double> micros;
  bool rejected = false;
};

double dispatch_micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void print_dispatch_row(const DispatchSamples& samples) {
  std::printf("%-26s p50 %8.2f us   p99 %8.2f us   max %9.2f us%s\n", samples.name.c_str(),
              velkor::bench::percentile(samples.micros, 0.5), velkor::bench::percentile(samples.micros, 0.99),
              velkor::bench::percentile(samples.micros, 1.0),
              samples.rejected ? "   (answers a rejection)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
  }

  DispatchBenchWorld world;
  const auto& context = world.context();

  std::vector<DispatchSamples> commands;
  for (const auto& entry : velkor::app::command_table()) {
    if (std::holds_alternative<velkor::app::SyncCommand>(entry.run))
      commands.push_back({std::string(entry.name), {}});
  }
  std::vector<nlohmann::json> args;
  for (const auto& command : commands) args.push_back(dispatch_bench_args(command.name));

  DispatchSamples empty_call{"baseline: empty function", {}};
  DispatchSamples parse_args{"baseline: parse arguments", {}};
  std::vector<std::string> args_text;
  for (const auto& value : args) args_text.push_back(value.dump());

  velkor::app::CommandOutcome last;
  std::function<void(velkor::app::CommandOutcome)> empty_deliver = [](velkor::app::CommandOutcome) {};
  // One uncounted round first: first reads of files, lazily built values.
  for (int round = -1; round < calls; ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      nlohmann::json call_args = args[i];
      bool answered = false;
      const auto start = std::chrono::steady_clock::now();
      velkor::app::bridge_invoke(context, commands[i].name, std::move(call_args),
                                 velkor::app::CommandAnswer([&](velkor::app::CommandOutcome outcome) {
                                   answered = true;
                                   last = std::move(outcome);
                                 }));
      const double micros = dispatch_micros_since(start);
      if (!answered) {
        std::fprintf(stderr, "%s did not answer inside the call\n", commands[i].name.c_str());
        return 1;
      }
      if (round < 0) {
        commands[i].rejected = !last.has_value();
        continue;
      }
      commands[i].micros.push_back(micros);

      const auto call_start = std::chrono::steady_clock::now();
      empty_deliver(velkor::app::CommandOutcome(nullptr));
      empty_call.micros.push_back(dispatch_micros_since(call_start));

      const auto parse_start = std::chrono::steady_clock::now();
      auto parsed = nlohmann::json::parse(args_text[i]);
      parse_args.micros.push_back(dispatch_micros_since(parse_start));
      if (parsed.is_discarded()) return 1;
    }
  }

  std::printf("%s, %zu synchronous commands, %d calls each\n", velkor::bench::machine_model().c_str(),
              commands.size(), calls);
  for (const auto& command : commands) print_dispatch_row(command);
  print_dispatch_row(empty_call);
  print_dispatch_row(parse_args);
  return 0;
}
