#pragma once
// A thread facility: a named thread with a chosen stack size whose body's
// result comes back through the join.

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform {

namespace detail {
struct ThreadStart {
  std::function<void()> body;
  std::string name;
};
base::Result<pthread_t> start_thread(std::unique_ptr<ThreadStart> start, size_t stack_size);
void join_thread(pthread_t thread);
}  // namespace detail

// One started thread. Join it exactly once, from the thread that started it.
template <class T>
class JoinableThread {
 public:
  // The body's result, or nullopt when the body failed (an exception left
  // it; its report went to standard error).
  std::optional<T> join() {
    detail::join_thread(thread_);
    return std::move(*result_);
  }

 private:
  template <class U>
  friend base::Result<JoinableThread<U>> spawn_thread(std::string name, size_t stack_size,
                                                      std::function<U()> body);
  pthread_t thread_{};
  std::shared_ptr<std::optional<T>> result_;
};

// Starts `body` on a new thread named `name` (truncated to what the system
// keeps) with `stack_size` bytes of stack. Fails with the system error text.
template <class T>
base::Result<JoinableThread<T>> spawn_thread(std::string name, size_t stack_size, std::function<T()> body) {
  auto result = std::make_shared<std::optional<T>>();
  auto start = std::make_unique<detail::ThreadStart>();
  start->name = std::move(name);
  start->body = [result, body = std::move(body), thread_name = start->name]() {
    try {
      result->emplace(body());
    } catch (const std::exception& e) {
      std::string line = "thread '" + thread_name + "' failed: " + e.what() + "\n";
      fputs(line.c_str(), stderr);
    } catch (...) {
      std::string line = "thread '" + thread_name + "' failed\n";
      fputs(line.c_str(), stderr);
    }
  };
  auto started = detail::start_thread(std::move(start), stack_size);
  if (!started.ok()) return std::move(started).take_error();
  JoinableThread<T> t;
  t.thread_ = started.value();
  t.result_ = std::move(result);
  return t;
}

}  // namespace platform
