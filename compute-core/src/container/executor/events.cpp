// The engine's container deaths as change signals: one reader of GET /events per open set of change
// streams, each decoded event one signal.
#include <atomic>

#include "common/log.h"
#include "compute_core/container/container_executor.h"
#include "compute_core_internal.h"
#include "container/engine_events.h"
#include "runtime/spawn.h"

namespace velkor::compute_core::container {

// Each engine event is its own signal; only a reader this far behind has them merged.
constexpr std::size_t kUnreadSignals = 64;

struct ContainerExecutor::EventFeed {
  ChangeNotifier streams{kUnreadSignals};
  // Set before the streams are closed: a stream subscribed after it would never signal.
  std::atomic<bool> ended{false};
};

namespace {

// What the transfer's body pieces left behind, read once the request is over.
struct EventDecoding {
  std::mutex mutex;
  EngineEventReader reader;
  std::optional<std::string> error;
};

void log_stream_ended(const std::string& error) {
  common::logger(kDockerLogTarget)
      ->warn("{}", common::log_fields("container event stream ended", {{"error", error}}));
}

engine::DockerRequest events_request(std::shared_ptr<client_core::HttpBodyStream> body,
                                     runtime::CancellationToken abandon) {
  engine::DockerRequest request;
  request.path = {"events"};
  request.query = {{"filters", container_death_filter()}};
  request.body_stream = std::move(body);
  request.abandon = std::move(abandon);
  return request;
}

std::shared_ptr<client_core::HttpBodyStream> signal_per_event(std::shared_ptr<EventDecoding> decoding,
                                                              std::shared_ptr<ChangeNotifier> out,
                                                              runtime::CancellationToken abandon) {
  return std::make_shared<client_core::HttpBodyStream>(
      [decoding = std::move(decoding), out = std::move(out),
       abandon = std::move(abandon)](std::string_view bytes) {
        std::size_t events = 0;
        {
          std::lock_guard lock(decoding->mutex);
          if (decoding->error) return client_core::HttpBodyFlow::kContinue;
          auto piece = decoding->reader.feed(bytes);
          events = piece.events;
          decoding->error = std::move(piece.error);
        }
        for (std::size_t i = 0; i < events; ++i) out->notify();
        std::lock_guard lock(decoding->mutex);
        if (decoding->error) abandon.cancel();
        return client_core::HttpBodyFlow::kContinue;
      });
}

// Follows the engine's events until it closes the stream, the transfer fails or the executor goes;
// then the feed's streams end. Every failure is the one warning.
boost::asio::awaitable<void> follow_engine_events(std::shared_ptr<engine::DockerClient> docker,
                                                  std::shared_ptr<ChangeNotifier> out,
                                                  std::shared_ptr<std::atomic<bool>> ended,
                                                  runtime::CancellationToken stop) {
  auto decoding = std::make_shared<EventDecoding>();
  const runtime::CancellationToken abandon = stop.child_token();
  auto answer = co_await docker->send(events_request(signal_per_event(decoding, out, abandon), abandon));
  std::optional<std::string> error;
  {
    std::lock_guard lock(decoding->mutex);
    if (decoding->error) {
      error = "the engine's event data failed to decode: " + *decoding->error;
    } else if (!answer) {
      if (!stop.is_cancelled()) error = answer.error().text();
    } else if (decoding->reader.unfinished()) {
      error = "the engine closed the event stream inside a message";
    }
  }
  if (error) log_stream_ended(*error);
  ended->store(true);
  out->close();
}

}  // namespace

ChangeStream ContainerExecutor::changes() {
  std::lock_guard lock(background_mutex_);
  if (events_) {
    auto stream = events_->streams.subscribe();
    if (!events_->ended.load()) return stream;
  }
  auto feed = std::make_shared<EventFeed>();
  // The feed's parts that the reader holds: it keeps no reference to the executor.
  std::shared_ptr<ChangeNotifier> streams(feed, &feed->streams);
  std::shared_ptr<std::atomic<bool>> ended(feed, &feed->ended);
  auto stream = feed->streams.subscribe();
  if (io_) {
    runtime::spawn_detached(
        *io_, follow_engine_events(state_->docker, std::move(streams), std::move(ended), stop_));
  } else {
    feed->ended.store(true);
    feed->streams.close();
  }
  events_ = std::move(feed);
  return stream;
}

void ContainerExecutor::notify_change() {
  std::shared_ptr<EventFeed> feed;
  {
    std::lock_guard lock(background_mutex_);
    feed = events_;
  }
  if (feed) feed->streams.notify();
}

}  // namespace velkor::compute_core::container
