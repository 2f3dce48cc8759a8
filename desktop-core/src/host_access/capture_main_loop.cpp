/*
 * Runs a GLib main loop on a private context and thread, where both the report that the loop is
 * running and the request to quit travel as idle callbacks executed by the loop itself.
 */
#include "host_access/capture_main_loop.h"

#include <glib.h>

#include <future>

namespace velkor::desktop_core {

namespace {

// Runs on the loop's thread once the loop iterates: a quit sent this way cannot get lost, even
// when it is asked for before the thread reached g_main_loop_run.
gboolean quit_capture_loop_from_inside(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

gboolean report_capture_loop_running(gpointer data) {
  static_cast<std::promise<void>*>(data)->set_value();
  return G_SOURCE_REMOVE;
}

void attach_capture_loop_idle(GMainContext* context, GSourceFunc callback, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, callback, data, nullptr);
  g_source_attach(source, context);
  // The context holds its own reference once the source is attached, so the creator's is dropped
  // here.
  g_source_unref(source);
}

}  // namespace

CaptureMainLoop::CaptureMainLoop()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

std::shared_ptr<CaptureMainLoop> CaptureMainLoop::start() {
  std::shared_ptr<CaptureMainLoop> main_loop(new CaptureMainLoop());
  std::promise<void> running;
  auto ran = running.get_future();
  attach_capture_loop_idle(main_loop->context_, report_capture_loop_running, &running);
  GMainContext* context = main_loop->context_;
  // A reference of the thread's own, given back after the loop returns.
  GMainLoop* loop = g_main_loop_ref(main_loop->loop_);
  main_loop->thread_ = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
  });
  // The idle callback points at the promise on this stack frame, so returning before it has fired
  // would leave it dangling.
  ran.wait();
  return main_loop;
}

CaptureMainLoop::~CaptureMainLoop() {
  quit();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void CaptureMainLoop::quit() {
  // Held through the join, so a second caller waits and then finds nothing left to join.
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  attach_capture_loop_idle(context_, quit_capture_loop_from_inside, loop_);
  thread_.join();
}

bool CaptureMainLoop::thread_alive() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace velkor::desktop_core
