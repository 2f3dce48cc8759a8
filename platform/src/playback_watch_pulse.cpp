// The playback watch on Linux: a PulseAudio context on a threaded main loop of its own, subscribed
// to stream (sink input) and server events. Each event recounts the uncorked streams on the default
// sink in three questions to the server (server info, default sink, stream list); events that come
// while a count runs only ask for one more count after it.
#include "platform/loopback_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace velkor::platform {
namespace {

constexpr const char* kClientName = "velkor playback watch";
// At most 15 characters: the thread's name as the system shows it.
constexpr const char* kThreadName = "audio-watch";
// The pause before connecting again after a failed or dropped connection: short for a sound server
// that restarts, doubling while it stays away so that an absent one costs next to nothing.
constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
constexpr std::chrono::milliseconds kLongestReconnectDelay{30'000};

class PulsePlaybackWatch final : public PlaybackWatch {
 public:
  PulsePlaybackWatch(pa_threaded_mainloop* loop, OnChange on_change)
      : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)), on_change_(std::move(on_change)) {}
  PulsePlaybackWatch(const PulsePlaybackWatch&) = delete;
  PulsePlaybackWatch& operator=(const PulsePlaybackWatch&) = delete;

  ~PulsePlaybackWatch() override {
    // Joins the loop's thread: no callback runs after this line, so the rest needs no lock.
    pa_threaded_mainloop_stop(loop_);
    drop_context();
    // Frees a pending reconnect timer with the loop.
    pa_threaded_mainloop_free(loop_);
  }

  bool start() {
    pa_threaded_mainloop_set_name(loop_, kThreadName);
    pa_threaded_mainloop_lock(loop_);
    connect();
    pa_threaded_mainloop_unlock(loop_);
    return pa_threaded_mainloop_start(loop_) >= 0;
  }

 private:
  // Everything below runs on the loop's thread, or under its lock before the thread starts.

  void connect() {
    context_ = pa_context_new(api_, kClientName);
    if (!context_) return lost();
    pa_context_set_state_callback(context_, &PulsePlaybackWatch::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
  }

  static void on_state(pa_context* context, void* self_ptr) {
    auto* self = static_cast<PulsePlaybackWatch*>(self_ptr);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        self->reconnect_delay_ = kFirstReconnectDelay;
        pa_context_set_subscribe_callback(context, &PulsePlaybackWatch::on_event, self);
        unref(pa_context_subscribe(context,
                                   static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                       PA_SUBSCRIPTION_MASK_SERVER),
                                   nullptr, nullptr));
        self->recount();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->lost();
        break;
      default:
        break;
    }
  }

  // Any stream appearing, changing (corked, moved) or going, or a new default sink.
  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self_ptr) {
    static_cast<PulsePlaybackWatch*>(self_ptr)->recount();
  }

  void recount() {
    if (counting_) {
      count_again_ = true;
      return;
    }
    counting_ = true;
    count_again_ = false;
    default_sink_ = PA_INVALID_INDEX;
    asked(pa_context_get_server_info(context_, &PulsePlaybackWatch::on_server_info, this));
  }

  static void on_server_info(pa_context* context, const pa_server_info* info, void* self_ptr) {
    auto* self = static_cast<PulsePlaybackWatch*>(self_ptr);
    if (!info || !info->default_sink_name) return self->counted(OutputActivity::kSilent);
    self->asked(pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                 &PulsePlaybackWatch::on_sink, self));
  }

  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulsePlaybackWatch*>(self_ptr);
    // No such sink: nothing can play into it.
    if (eol < 0) return self->counted(OutputActivity::kSilent);
    if (info) self->default_sink_ = info->index;
    if (eol == 0) return;
    self->playing_ = 0;
    self->asked(pa_context_get_sink_input_info_list(context, &PulsePlaybackWatch::on_stream, self));
  }

  static void on_stream(pa_context*, const pa_sink_input_info* info, int eol, void* self_ptr) {
    auto* self = static_cast<PulsePlaybackWatch*>(self_ptr);
    if (info && info->sink == self->default_sink_ && !info->corked) ++self->playing_;
    if (eol == 0) return;
    self->counted(eol < 0 ? OutputActivity::kUnknown
                          : (self->playing_ > 0 ? OutputActivity::kPlaying : OutputActivity::kSilent));
  }

  void counted(OutputActivity activity) {
    counting_ = false;
    report(activity);
    if (count_again_) recount();
  }

  // The connection failed or dropped: the watch knows nothing until a new one answers.
  void lost() {
    if (reconnect_timer_) return;
    counting_ = false;
    count_again_ = false;
    report(OutputActivity::kUnknown);
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), std::chrono::microseconds(reconnect_delay_).count());
    reconnect_delay_ = std::min(reconnect_delay_ * 2, kLongestReconnectDelay);
    reconnect_timer_ = api_->time_new(api_, &at, &PulsePlaybackWatch::on_reconnect, this);
  }

  static void on_reconnect(pa_mainloop_api* api, pa_time_event* timer, const timeval*, void* self_ptr) {
    auto* self = static_cast<PulsePlaybackWatch*>(self_ptr);
    api->time_free(timer);
    self->reconnect_timer_ = nullptr;
    // The old context is released here, outside its own callbacks.
    self->drop_context();
    self->connect();
  }

  void drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  void report(OutputActivity activity) {
    if (activity == reported_) return;
    reported_ = activity;
    on_change_(activity);
  }

  // A question of a count: none is made on a connection that is going, whose state change ends the
  // count instead.
  void asked(pa_operation* operation) {
    if (!operation) {
      counting_ = false;
      return;
    }
    pa_operation_unref(operation);
  }

  static void unref(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
  }

  pa_threaded_mainloop* loop_;
  pa_mainloop_api* api_;
  OnChange on_change_;
  pa_context* context_ = nullptr;
  pa_time_event* reconnect_timer_ = nullptr;
  std::chrono::milliseconds reconnect_delay_ = kFirstReconnectDelay;
  bool counting_ = false;
  bool count_again_ = false;
  std::uint32_t default_sink_ = PA_INVALID_INDEX;
  std::uint32_t playing_ = 0;
  OutputActivity reported_ = OutputActivity::kUnknown;
};

}  // namespace

std::unique_ptr<PlaybackWatch> PlaybackWatch::create(OnChange on_change) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return nullptr;
  auto watch = std::make_unique<PulsePlaybackWatch>(loop, std::move(on_change));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace velkor::platform
