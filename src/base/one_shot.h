#pragma once
// A one-shot notification: set once by one thread, awaited by others until a
// deadline. Setting again does nothing; a waiter wakes at once on the set.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // True when set before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return set_; });
  }
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    return wait_until(std::chrono::steady_clock::now() + limit);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace base
