#pragma once
// Guarded<T>: a value behind a mutex that a failing holder leaves "broken".
//
// Thread-safe. A holder that leaves its scope by an exception marks the lock
// broken for the rest of the run; every later lock() answers nullopt, and the
// caller answers its state code ("store_unavailable", "state_unavailable",
// "workspace_cli_state_unavailable"). Hold a lock for one short step; never
// across a dialog, a child process, HTTP or a callback.

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Locked {
   public:
    Locked(Locked&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the lock broken, as a holder that failed would.
    void poison() { owner_->broken_ = true; }

   private:
    friend class Guarded;
    Locked(Guarded* owner, std::unique_lock<std::timed_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
  };

  // The value under the lock, or nullopt when a former holder broke it.
  std::optional<Locked> lock() {
    std::unique_lock<std::timed_mutex> l(mu_);
    if (broken_) return std::nullopt;
    return Locked(this, std::move(l));
  }

  // The same, but gives up at `deadline`: nullopt then too, with
  // `*timed_out` (when given) set. For the one caller that must not wait
  // longer than a bound (the stop at exit).
  std::optional<Locked> try_lock_until(std::chrono::steady_clock::time_point deadline, bool* timed_out = nullptr) {
    // Waits in short wall-clock slices up to the steady deadline: the
    // wall-clock wait (pthread_mutex_timedlock) is the one every tool
    // follows, and a clock jump can stretch no slice past the bound.
    std::unique_lock<std::timed_mutex> l(mu_, std::defer_lock);
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        l.try_lock();
        break;
      }
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
      if (l.try_lock_until(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(slice))) {
        break;
      }
    }
    if (timed_out != nullptr) *timed_out = !l.owns_lock();
    if (!l.owns_lock() || broken_) return std::nullopt;
    return Locked(this, std::move(l));
  }
  std::optional<Locked> try_lock_for(std::chrono::steady_clock::duration limit, bool* timed_out = nullptr) {
    return try_lock_until(std::chrono::steady_clock::now() + limit, timed_out);
  }

  bool is_broken() {
    std::lock_guard<std::timed_mutex> l(mu_);
    return broken_;
  }

 private:
  std::timed_mutex mu_;
  T value_{};
  bool broken_ = false;
};

}  // namespace base
