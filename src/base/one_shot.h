#pragma once
// A one-shot notification: set once by one thread, or by the last of a fixed
// number of arrivals, awaited by others until a deadline. Setting again does
// nothing; a waiter wakes at once on the set.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class OneShot {
 public:
  OneShot() = default;
  // Set by the last of `arrivals` calls of arrive() (or by set()).
  explicit OneShot(int arrivals) : arrivals_left_(arrivals) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // One of the arrivals the notification waits for; the last one sets it.
  void arrive() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = arrivals_left_ > 0 && --arrivals_left_ == 0;
      if (last) set_ = true;
    }
    if (last) cv_.notify_all();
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
  int arrivals_left_ = 1;
};

}  // namespace base
