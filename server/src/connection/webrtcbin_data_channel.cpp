/*
 * Bridges a GStreamer data channel to coroutines. Signal callbacks turn what the channel reports
 * into events and post them to a queue, whose receiving end the connection's task awaits through
 * the wrapper. Sends go straight to the channel once it is open and has room, and otherwise wait
 * for its low-buffer signal. The callbacks, the wrapper and the registry share the queue object;
 * ending it drops both senders, which is how waiting coroutines learn that the channel is gone.
 */
#include "connection/webrtcbin_data_channel.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "runtime/channel.h"
#include "server_log.h"

namespace velkor::server::webrtc {

namespace {

// Events waiting for the channel's task; beyond this the GStreamer thread waits a little, then drops.
constexpr std::size_t kChannelEventQueueCapacity = 256;
constexpr auto kEventQueueWait = std::chrono::seconds(1);

}  // namespace

// `mu` guards the fields below it, as GStreamer's threads and the connection's side both use them.
// An empty `events` means that the queue has ended.
struct DataChannelEventQueue {
  std::mutex mu;
  std::optional<runtime::Sender<DataChannelEvent>> events;
  bool open_posted = false;
  // Woken when the send buffer drains below its low threshold.
  std::optional<runtime::Sender<bool>> drained;

  // Copies the sender under the lock but sends after releasing it: a full queue can hold this
  // thread for a second, and `end` and `wake_drained` must not wait for that.
  void post(DataChannelEvent event) {
    std::optional<runtime::Sender<DataChannelEvent>> sender;
    {
      std::lock_guard lock(mu);
      if (!events) return;
      if (event.kind == DataChannelEvent::Kind::Open) {
        // The open can be reported twice, by the signal and by the state check in
        // `wrap_data_channel`; the first report wins.
        if (open_posted) return;
        open_posted = true;
      }
      sender = *events;
    }
    auto sent = sender->try_send(std::move(event));
    // A closed queue has no reader left, so the event is let go without a warning.
    if (sent || sent.error().kind == runtime::TrySendError<DataChannelEvent>::Kind::kClosed) return;
    // A full queue holds this thread (the channel's receive side) for a moment before giving up.
    auto waited = sender->blocking_send_for(std::move(sent.error().value),
                                            std::chrono::steady_clock::now() + kEventQueueWait);
    if (!waited && waited.error().kind == runtime::TrySendError<DataChannelEvent>::Kind::kFull) {
      connection_log()->warn("data channel event queue full, dropping a message");
    }
  }

  // Later posts return at once. A post that copied its sender before this may still deliver its
  // event.
  void end() {
    std::lock_guard lock(mu);
    events.reset();
    drained.reset();
  }

  void wake_drained() {
    std::lock_guard lock(mu);
    // The channel holds one wake. If one is already pending it serves as well as a second, so a
    // refused send is ignored.
    if (drained) (void)drained->try_send(true);
  }
};

// Holds the queues weakly, so the registry does not keep a queue alive after its wrapper and
// signal closures are gone.
struct DataChannelRegistry::Impl {
  std::mutex mu;
  bool ended = false;
  std::vector<std::weak_ptr<DataChannelEventQueue>> queues;
};

DataChannelRegistry::DataChannelRegistry() : impl_(std::make_shared<Impl>()) {}

void DataChannelRegistry::add(const std::shared_ptr<DataChannelEventQueue>& queue) {
  bool ended = false;
  {
    std::lock_guard lock(impl_->mu);
    // The flag is read and the queue added under one lock, so a queue is either in the list that
    // `end_all` takes or ended right here; none slips between.
    ended = impl_->ended;
    if (!ended) impl_->queues.push_back(queue);
  }
  if (ended) queue->end();
}

void DataChannelRegistry::end_all() {
  std::vector<std::weak_ptr<DataChannelEventQueue>> queues;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
    // Takes the list out under the lock and ends the queues after it, so the registry's lock is
    // not held while each queue's own lock is taken.
    queues.swap(impl_->queues);
  }
  for (auto& weak : queues) {
    if (auto queue = weak.lock()) queue->end();
  }
}

namespace {

using QueueHandle = std::shared_ptr<DataChannelEventQueue>;

// `data` points to the heap-allocated shared pointer made in `connect_queue`, hence the two
// dereferences.
DataChannelEventQueue& queue_of(gpointer data) {
  return **static_cast<QueueHandle*>(data);
}

void on_open(GstWebRTCDataChannel*, gpointer data) {
  queue_of(data).post(DataChannelEvent{.kind = DataChannelEvent::Kind::Open});
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  auto& queue = queue_of(data);
  // Close must be posted before the queue ends, since a post after `end` is ignored.
  queue.post(DataChannelEvent{.kind = DataChannelEvent::Kind::Close});
  queue.end();
}

void on_error(GstWebRTCDataChannel*, GError*, gpointer data) {
  queue_of(data).post(DataChannelEvent{.kind = DataChannelEvent::Kind::Other});
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  DataChannelEvent event{.kind = DataChannelEvent::Kind::Message};
  if (bytes) {
    gsize size = 0;
    const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    // Copies the bytes, as the GBytes belongs to the signal's emission. GLib may give a null
    // pointer for empty bytes; the event then stays an empty message.
    if (begin) event.data.assign(begin, begin + size);
  }
  queue_of(data).post(std::move(event));
}

void on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  DataChannelEvent event{.kind = DataChannelEvent::Kind::Message, .is_string = true};
  if (text) event.data.assign(text, text + std::char_traits<char>::length(text));
  queue_of(data).post(std::move(event));
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
  queue_of(data).wake_drained();
}

// GLib calls this once the closure is finished with, so each connected signal needs a handle of
// its own.
void release_queue_handle(gpointer data, GClosure*) {
  delete static_cast<QueueHandle*>(data);
}

gulong connect_queue(GstWebRTCDataChannel* channel, const char* signal, GCallback callback,
                     const QueueHandle& queue) {
  // The closure owns a handle of the queue, so an emission still running on another thread when the
  // wrapper goes away finds it alive.
  return g_signal_connect_data(channel, signal, callback, new QueueHandle(queue), release_queue_handle,
                               GConnectFlags{});
}

class WebrtcbinDataChannel final : public DataChannel {
 public:
  WebrtcbinDataChannel(GstWebRTCDataChannel* channel, std::vector<gulong> handlers, QueueHandle queue,
                       runtime::Receiver<DataChannelEvent> events, runtime::Receiver<bool> drained)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))),
        handlers_(std::move(handlers)),
        queue_(std::move(queue)),
        events_(std::move(events)),
        drained_(std::move(drained)) {}

  ~WebrtcbinDataChannel() override {
    // Handlers go first so that no new signal reaches the queue, then the queue ends, and the
    // channel's reference is released last because disconnecting needs the object.
    for (const gulong handler : handlers_) g_signal_handler_disconnect(channel_, handler);
    queue_->end();
    gst_object_unref(channel_);
  }

  boost::asio::awaitable<std::expected<std::string, ConnectionError>> label() override {
    gchar* text = nullptr;
    g_object_get(channel_, "label", &text, nullptr);
    if (!text) co_return connection_failure(std::string("data channel has no label"));
    std::string label(text);
    // `g_object_get` returns a copy of the string that the caller must free.
    g_free(text);
    co_return label;
  }

  std::optional<std::uint16_t> id() const override {
    gint id = -1;
    g_object_get(channel_, "id", &id, nullptr);
    // The id is -1 until one is assigned, and stream ids have 16 bits; anything outside that range
    // counts as no id.
    if (id < 0 || id > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(id);
  }

  boost::asio::awaitable<std::optional<DataChannelEvent>> next_event() override {
    co_return co_await events_.recv();
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) override {
    // The caller's bytes may be gone by the time a suspended send resumes, so the coroutine keeps
    // its own copy.
    std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
    // A message larger than the whole buffer would wait for room that never comes.
    if (owned.size() > kDataChannelBufferLimit) co_return connection_failure(too_large(owned.size()));
    // An old wake is discarded before the state and the room are checked. A drain after the
    // discard leaves a new wake, so the wait below returns; discarding after the check could throw
    // away the very wake it needs.
    while (true) {
      (void)drained_.try_recv();
      if (!open()) co_return connection_failure(std::string("data channel is not open"));
      if (fits(owned.size())) co_return send_bytes(owned);
      // An empty result means that `end` dropped the sender. A wake only says that the buffer has
      // drained, so the loop checks state and room again.
      if (!co_await drained_.recv()) co_return connection_failure(std::string("data channel is closed"));
    }
  }

  boost::asio::awaitable<std::expected<void, ConnectionError>> send_text(std::string_view text) override {
    const std::string owned(text);
    // A message larger than the whole buffer would wait for room that never comes.
    if (owned.size() > kDataChannelBufferLimit) co_return connection_failure(too_large(owned.size()));
    // Keeps the same order as `send`: discard the old wake, check, then wait.
    while (true) {
      (void)drained_.try_recv();
      if (!open()) co_return connection_failure(std::string("data channel is not open"));
      if (fits(owned.size())) co_return send_string(owned);
      if (!co_await drained_.recv()) co_return connection_failure(std::string("data channel is closed"));
    }
  }

  // Never suspends, so it can use the caller's bytes without the copy that `send` makes.
  std::expected<void, ConnectionError> try_send(std::span<const std::uint8_t> bytes) override {
    if (!open()) return connection_failure(std::string("data channel is not open"));
    if (!fits(bytes.size())) {
      return connection_failure(fmt::format("data channel buffer full: {} bytes would pass the limit of {}",
                                            bytes.size(), kDataChannelBufferLimit));
    }
    return send_bytes(bytes);
  }

 private:
  bool open() const {
    // Starts as closed, so a state that could not be read counts as not open.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  static std::string too_large(std::size_t size) {
    return fmt::format("a message of {} bytes is larger than this channel carries ({} bytes)", size,
                       kDataChannelBufferLimit);
  }

  bool fits(std::size_t size) const {
    guint64 buffered = 0;
    g_object_get(channel_, "buffered-amount", &buffered, nullptr);
    // The limit is inclusive: with an empty buffer a message of exactly the limit fits, which
    // matches the size check at the start of both sends.
    return buffered + size <= kDataChannelBufferLimit;
  }

  // Takes over `error`: its text is copied out before it is freed.
  static std::expected<void, ConnectionError> result_of(gboolean sent, GError* error) {
    if (sent) return {};
    std::string text = error && error->message ? error->message : "data channel refused the message";
    if (error) g_error_free(error);
    return connection_failure(std::move(text));
  }

  std::expected<void, ConnectionError> send_bytes(std::span<const std::uint8_t> bytes) {
    // webrtcbin refuses an empty GBytes with a critical warning, and its own empty message (no bytes
    // at all) breaks the channel's stream: an empty message is refused here, and the channel lives on.
    if (bytes.empty()) return connection_failure(std::string(kEmptyMessageRefused));
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
    // Gives up only this function's reference. `g_bytes_new` has copied the bytes, so the caller's
    // buffer is not needed after the call.
    g_bytes_unref(data);
    return result_of(sent, error);
  }

  std::expected<void, ConnectionError> send_string(const std::string& text) {
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    return result_of(sent, error);
  }

  // Holds a reference of its own, taken in the constructor and released in the destructor.
  GstWebRTCDataChannel* channel_;
  std::vector<gulong> handlers_;
  QueueHandle queue_;
  runtime::Receiver<DataChannelEvent> events_;
  runtime::Receiver<bool> drained_;
};

}  // namespace

std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel, DataChannelRegistry& registry) {
  auto queue = std::make_shared<DataChannelEventQueue>();
  auto [events_tx, events_rx] = runtime::make_channel<DataChannelEvent>(kChannelEventQueueCapacity);
  auto [drained_tx, drained_rx] = runtime::make_channel<bool>(1);
  // Both senders must be in place before the signals are connected, since a callback can run on
  // another thread from then on.
  queue->events.emplace(std::move(events_tx));
  queue->drained.emplace(std::move(drained_tx));
  // At half the limit, waiting sends are woken when a good part of the buffer is free rather than
  // after every message.
  g_object_set(channel, "buffered-amount-low-threshold", static_cast<guint64>(kDataChannelBufferLimit / 2),
               nullptr);
  std::vector<gulong> handlers{
      connect_queue(channel, "on-open", G_CALLBACK(on_open), queue),
      connect_queue(channel, "on-close", G_CALLBACK(on_close), queue),
      connect_queue(channel, "on-error", G_CALLBACK(on_error), queue),
      connect_queue(channel, "on-message-data", G_CALLBACK(on_message_data), queue),
      connect_queue(channel, "on-message-string", G_CALLBACK(on_message_string), queue),
      connect_queue(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), queue)};
  // A channel the viewer opened is usually open before it is handed over: its open is not signalled again.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  // Read after the handlers are connected, so an open that happens in between is caught by the
  // signal or by this check.
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
    queue->post(DataChannelEvent{.kind = DataChannelEvent::Kind::Open});
  // If the registry has already ended, this ends the queue at once, and the wrapper returned below
  // starts out with an ended queue.
  registry.add(queue);
  return std::make_shared<WebrtcbinDataChannel>(channel, std::move(handlers), std::move(queue),
                                                std::move(events_rx), std::move(drained_rx));
}

}  // namespace velkor::server::webrtc
