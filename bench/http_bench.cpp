// velkor-http-bench [--rounds N]
//
// Platform calls to the platform simulator over HTTPS through the HTTP engine, against the way calls
// were made before it (a new curl handle, hence a new connection and a full TLS handshake, per call,
// run on a blocking-pool thread):
//   1. 200 sequential calls;
//   2. 100 concurrent calls whose answers each take 50 ms: wall time, and how many threads carried
//      transfers.
// Each figure is the median of N rounds (default 5). Prints a Markdown table.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client_core/api_origin.h"
#include "client_core/http_client.h"
#include "client_core/platform_request.h"
#include "common/json.h"
#include "runtime/runtime.h"
#include "testing/platform_simulator.h"

namespace {

namespace asio = boost::asio;
namespace client_core = velkor::client_core;
namespace testing = velkor::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSequentialCalls = 200;
constexpr int kConcurrentCalls = 100;
constexpr auto kConcurrentAnswerDelay = std::chrono::milliseconds(50);
// Caps how many old-style calls can wait at once. With 100 calls and 8 threads, the answers come
// in at least 13 waves of 50 ms, so about 650 ms is the floor for that side, while calls that are
// all in flight together could finish in little over 50 ms.
constexpr std::size_t kBlockingThreads = 8;  // the run time's default blocking pool
constexpr std::string_view kPath = "/api/thing";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so the caller's samples keep their order. The input must not be empty. With
// an even count it picks the upper of the two middle values: {1, 2, 3, 4} gives index 2, which is
// 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" is 8 characters long, and std::stoi skips the blank space that follows it.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // Reached when /proc/self/status can't be opened or has no such line.
  return -1;
}

// The call as it was made before the engine: a fresh handle and connection, blocking its thread.
bool call_with_a_new_connection(const std::string& url, const std::string& ca_file) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  std::string body;
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning the full byte count tells curl to go on; any smaller number
  // would abort the transfer.
  const auto append = +[](char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  // The chain stops at the first option that fails, and the request is then not sent. Numeric
  // options are written as long because curl reads them from the variadic arguments as that type.
  // CURLOPT_NOSIGNAL keeps curl from using signals for timeouts, which matters as several pool
  // threads run this at once.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30'000L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  long status = 0;
  // An HTTP error status still counts as CURLE_OK here, so the status is fetched and compared
  // separately below.
  ok = ok && curl_easy_perform(h) == CURLE_OK &&
       curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  // Runs whether or not the transfer worked. It also drops the handle's connection, so the next
  // call has nothing to reuse and pays for a new handshake.
  curl_easy_cleanup(h);
  return ok && status == 200;
}

// What both ways of calling share. main() must fill in sim and api before any method that makes a
// call is used. Members are destroyed in reverse order, so the API client goes first, then the
// runtime, and the simulator last.
struct Bench {
  std::unique_ptr<testing::PlatformSimulator> sim;
  velkor::runtime::Runtime runtime{velkor::runtime::Runtime::default_threads(), kBlockingThreads};
  client_core::ApiClient api;

  asio::awaitable<bool> engine_call() {
    // Demands the integer field "v", which the handler set up in main() supplies, so the engine
    // side is timed with JSON decoding included. The old-style call only checks the status.
    const auto decode = [](const nlohmann::json& json) -> std::expected<std::int64_t, std::string> {
      auto value = velkor::common::required_field<std::int64_t>(json, "v");
      if (!value) return std::unexpected(value.error().text());
      return *value;
    };
    client_core::PlatformCall call{"GET", std::string(kPath), "token", std::nullopt};
    auto answer = co_await client_core::platform_request(api, std::move(call), decode);
    co_return answer.has_value();
  }

  asio::awaitable<bool> engine_sequence() {
    bool ok = true;
    // The await stands to the left of && so that a failed call does not short-circuit the rest:
    // all 200 calls are made whatever the earlier results.
    for (int i = 0; i < kSequentialCalls; ++i) ok = (co_await engine_call()) && ok;
    co_return ok;
  }

  asio::awaitable<bool> old_style_sequence() {
    bool ok = true;
    const std::string url = sim->https_origin() + std::string(kPath);
    const std::string ca = sim->ca_file();
    for (int i = 0; i < kSequentialCalls; ++i) {
      // Captures url and ca by reference. Both live in this coroutine's frame, which stays in
      // place while the co_await below is suspended.
      const auto call = [&] { return call_with_a_new_connection(url, ca); };
      ok = (co_await runtime.blocking().run(call)) && ok;
    }
    co_return ok;
  }

  // Starts the task on the runtime and blocks the calling thread until it ends, passing on its
  // result or exception. Call it from outside the runtime's threads, as main() does: a runtime
  // thread waiting here could be the one the task needs.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
};

struct Figures {
  double engine_ms = 0;
  double old_ms = 0;
};

// The transfer_threads fields count distinct thread ids seen doing transfers. The during fields
// are peaks for the whole process, to be read against threads_before.
struct ConcurrentFigures {
  double engine_ms = 0;
  double old_ms = 0;
  std::size_t engine_transfer_threads = 0;
  std::size_t old_transfer_threads = 0;
  int threads_before = 0;
  int engine_threads_during = 0;
  int old_threads_during = 0;
};

// Samples the process's thread count until stopped; keeps the highest.
class ThreadSampler {
 public:
  ThreadSampler()
      : thread_([this] {
          while (!stop_.load()) {
            // Only this thread writes peak_, so a separate load and store lose no update. If
            // process_threads() returns -1, the peak stays at 0. Threads that live for less than
            // the 1 ms pause can be missed.
            peak_ = std::max(peak_.load(), process_threads() - 1);  // not counting the sampler
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Must be called once before the sampler is destroyed, since destroying a std::thread that is
  // still joinable ends the program. The join also means the peak is final when it is read.
  int stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  // Declared last so that stop_ and peak_ are initialised before the thread that uses them starts.
  std::thread thread_;
};

ConcurrentFigures concurrent_round(Bench& bench) {
  ConcurrentFigures figures;
  // Read before a sampler exists, so it compares directly with the peaks, which leave the sampler
  // out.
  figures.threads_before = process_threads();
  const std::string url = bench.sim->https_origin() + std::string(kPath);
  const std::string ca = bench.sim->ca_file();

  // The engine: every call in flight at once; the body receiver runs where curl does its work.
  bench.sim->script(
      "GET", kPath,
      std::vector<testing::SimAnswer>(kConcurrentCalls, testing::SimAnswer::delay(kConcurrentAnswerDelay)));
  std::mutex mutex;
  std::set<std::thread::id> engine_threads;
  {
    ThreadSampler sampler;
    const auto start = Clock::now();
    std::vector<std::future<std::expected<client_core::HttpResponse, client_core::HttpError>>> calls;
    for (int i = 0; i < kConcurrentCalls; ++i) {
      auto request = client_core::build_platform_request(
          bench.api.origin, client_core::PlatformCall{"GET", std::string(kPath), "token", std::nullopt});
      // May run on several threads and several times per answer, hence the lock and a set, which
      // keeps each thread id once.
      request.body_stream = std::make_shared<client_core::HttpBodyStream>([&](std::string_view) {
        std::lock_guard lock(mutex);
        engine_threads.insert(std::this_thread::get_id());
        return client_core::HttpBodyFlow::kContinue;
      });
      auto send = bench.api.http->send(std::move(request));
      // co_spawn returns without waiting for the answer, so the loop launches all 100 calls before
      // the first result is collected.
      calls.push_back(asio::co_spawn(bench.runtime.executor(), std::move(send), asio::use_future));
    }
    // Collecting every future ends the measured time at the slowest call, and comes before the
    // thread ids are counted.
    for (auto& call : calls) {
      const auto answer = call.get();
      if (!answer || answer->status != 200) std::fprintf(stderr, "an engine call failed\n");
    }
    // Taken before the sampler is stopped, so that waiting for its last pause is not added to the
    // figure.
    figures.engine_ms = ms_since(start);
    figures.engine_threads_during = sampler.stop();
  }
  figures.engine_transfer_threads = engine_threads.size();

  // As before: each call holds a blocking-pool thread until its answer is in.
  bench.sim->script(
      "GET", kPath,
      std::vector<testing::SimAnswer>(kConcurrentCalls, testing::SimAnswer::delay(kConcurrentAnswerDelay)));
  std::set<std::thread::id> old_threads;
  {
    ThreadSampler sampler;
    const auto start = Clock::now();
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kConcurrentCalls; ++i) {
      const auto call = [&] {
        {
          // Locked only while the id is recorded. Holding the mutex through the call would make
          // the pool threads take turns and spoil the comparison.
          std::lock_guard lock(mutex);
          old_threads.insert(std::this_thread::get_id());
        }
        return call_with_a_new_connection(url, ca);
      };
      auto job = bench.runtime.blocking().run(call);
      calls.push_back(asio::co_spawn(bench.runtime.executor(), std::move(job), asio::use_future));
    }
    for (auto& call : calls) {
      if (!call.get()) std::fprintf(stderr, "an old-style call failed\n");
    }
    figures.old_ms = ms_since(start);
    figures.old_threads_during = sampler.stop();
  }
  figures.old_transfer_threads = old_threads.size();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (argc == 3 && std::string_view(argv[1]) == "--rounds") {
    const std::string_view text = argv[2];
    // from_chars leaves rounds alone when it can't parse, but stores a parsed 0 or negative
    // number, so the fallback sets 5 again. At least one round is needed for median() and
    // concurrent.back().
    if (std::from_chars(text.data(), text.data() + text.size(), rounds).ec != std::errc() || rounds < 1)
      rounds = 5;
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: velkor-http-bench [--rounds N]\n");
    return 2;
  }

  Bench bench;
  auto sim = testing::PlatformSimulator::start();
  if (!sim) {
    std::fprintf(stderr, "the platform simulator did not start: %s\n", sim.error().c_str());
    return 1;
  }
  bench.sim = std::move(*sim);
  bench.sim->on("GET", std::string(kPath), [](const testing::SimRequest&) {
    return testing::SimResponse::json(200, {{"v", 1}});
  });
  client_core::HttpClientOptions options;
  // The engine gets the same CA file as the old-style calls, so both sides check the simulator's
  // certificate against it.
  options.ca_file = bench.sim->ca_file();
  auto api = client_core::build_api_client(bench.sim->https_origin(), options);
  if (!api) {
    std::fprintf(stderr, "no API client: %s\n", api.error().text().c_str());
    return 1;
  }
  bench.api = std::move(*api);

  // One call each way first, so that neither side pays for first-use costs inside a measurement.
  if (!bench.run(bench.engine_call()) ||
      !call_with_a_new_connection(bench.sim->https_origin() + std::string(kPath), bench.sim->ca_file())) {
    std::fprintf(stderr, "a warm-up call failed\n");
    return 1;
  }

  std::vector<double> engine_sequential, old_sequential;
  std::vector<ConcurrentFigures> concurrent;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    // A failure is reported on stderr, but the round's time is still recorded, so check stderr
    // before relying on the table.
    if (!bench.run(bench.engine_sequence())) std::fprintf(stderr, "an engine call failed\n");
    engine_sequential.push_back(ms_since(start));
    start = Clock::now();
    if (!bench.run(bench.old_style_sequence())) std::fprintf(stderr, "an old-style call failed\n");
    old_sequential.push_back(ms_since(start));
    concurrent.push_back(concurrent_round(bench));
  }

  const double engine_seq = median(engine_sequential);
  const double old_seq = median(old_sequential);
  std::vector<double> engine_conc, old_conc;
  for (const auto& f : concurrent) {
    engine_conc.push_back(f.engine_ms);
    old_conc.push_back(f.old_ms);
  }
  // The thread counts in the table come from the last round alone; only the times are medians.
  const ConcurrentFigures& last = concurrent.back();
  std::printf("rounds: %d (medians)\n\n", rounds);
  std::printf("| measurement | HTTP engine | new connection per call (before) | ratio |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| %d sequential HTTPS calls, wall time | %.1f ms | %.1f ms | %.1fx faster |\n",
              kSequentialCalls, engine_seq, old_seq, old_seq / engine_seq);
  std::printf("| per call | %.3f ms | %.3f ms | |\n", engine_seq / kSequentialCalls,
              old_seq / kSequentialCalls);
  std::printf(
      "| %d concurrent HTTPS calls (answers take %lld ms), wall time | %.1f ms | %.1f ms | %.1fx faster |\n",
      kConcurrentCalls, static_cast<long long>(kConcurrentAnswerDelay.count()), median(engine_conc),
      median(old_conc), median(old_conc) / median(engine_conc));
  std::printf("| threads that carried the concurrent transfers | %zu | %zu | |\n",
              last.engine_transfer_threads, last.old_transfer_threads);
  std::printf("| process threads before / at most during the concurrent calls | %d / %d | %d / %d | |\n",
              last.threads_before, last.engine_threads_during, last.threads_before, last.old_threads_during);
  // Judged on the ratio of the medians: 900 ms against 300 ms gives 3.0 and counts as met. The
  // verdict is only printed; the exit code is 0 either way.
  std::printf("\nsequential target (at least 3x faster): %s\n",
              old_seq / engine_seq >= 3.0 ? "met" : "NOT met");
  return 0;
}
