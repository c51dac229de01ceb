#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fatal.h"
#include "platform/gtk/gobject_ptr.h"

namespace platform {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) noexcept {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // A posted closure owns its failures; nothing may unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // Always queued, never run on the caller's thread: g_main_context_invoke
  // would run it at once whenever the caller can take the context (for
  // example while the loop is not running).
  auto* boxed = new std::function<void()>(std::move(fn));
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_posted, boxed, free_posted);
  g_source_attach(source.get(), g_main_context_default());
}

void run_on_main(std::function<void()> fn) {
  if (is_main_thread()) {
    try {
      fn();
    } catch (...) {
    }
  } else {
    post_to_main(std::move(fn));
  }
}

void call_on_main(const std::function<void()>& fn) {
  if (is_main_thread()) {
    fatal_error("call_on_main called on the main thread", "it would wait for the loop it holds");
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  post_to_main([wait, &fn] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard<std::mutex> l(wait->mu);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(wait->mu);
  wait->cv.wait(l, [&] { return wait->done; });
}

}  // namespace platform
