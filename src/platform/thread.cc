/*
 * Starts and joins POSIX threads with a chosen stack size, handing each new thread ownership of
 * its body and name.
 */
#include "platform/thread.h"

#include <cstring>

namespace platform::detail {
namespace {

void* thread_entry(void* arg) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux refuses a name longer than 15 bytes outright, so it is cut first.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();  // the body catches everything itself
  return nullptr;
}

}  // namespace

base::Result<pthread_t> start_thread(std::unique_ptr<ThreadStart> start, size_t stack_size) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, thread_entry, start.get());
    // The new thread owns the object now and may already have freed it; release only drops the
    // pointer. On failure start still frees it.
    if (rc == 0) start.release();
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return thread;
}

void join_thread(pthread_t thread) { pthread_join(thread, nullptr); }

}  // namespace platform::detail
