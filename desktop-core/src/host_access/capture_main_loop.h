#pragma once
// Host capture's GLib main loop: a GMainContext of its own, never the default one (the application's
// toolkit runs that on the main thread), run by a thread of its own from start until quit.

#include <memory>
#include <mutex>
#include <thread>

struct _GMainContext;
struct _GMainLoop;

namespace velkor::desktop_core {

class CaptureMainLoop {
 public:
  // Creates the context and the loop and starts the thread; answers once the loop runs.
  static std::shared_ptr<CaptureMainLoop> start();

  CaptureMainLoop(const CaptureMainLoop&) = delete;
  CaptureMainLoop& operator=(const CaptureMainLoop&) = delete;
  // Quits the loop if nobody did.
  ~CaptureMainLoop();

  _GMainLoop* loop() const { return loop_; }
  _GMainContext* context() const { return context_; }

  // Quits the loop and waits for its thread to end; later calls do nothing. Never call it from the
  // loop's own thread.
  void quit();
  // Whether the loop's thread has not been waited for yet.
  bool thread_alive() const;

 private:
  CaptureMainLoop();

  _GMainContext* context_;
  _GMainLoop* loop_;
  mutable std::mutex mu_;
  std::thread thread_;
};

}  // namespace velkor::desktop_core
