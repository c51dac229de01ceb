#pragma once
// Reaching the main thread (the GTK main loop) from workers.

#include <functional>

namespace platform {

// Marks the calling thread as the main thread; called once by the event loop.
void mark_main_thread();
bool is_main_thread();

// Runs `fn` on the main thread soon. Thread-safe; `fn` must not throw out.
void post_to_main(std::function<void()> fn);

// Runs `fn` now when called on the main thread, else posts it there.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for it. Never from the main thread
// (a broken invariant: the process ends on the fatal road, exit code 101).
void call_on_main(const std::function<void()>& fn);

}  // namespace platform
