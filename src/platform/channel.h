#pragma once
// An unbounded channel with many senders and one receiver. A send never
// blocks; it fails once the receiver is gone. The receiver takes without
// waiting, or waits up to a time limit; it also offers a pollable descriptor
// (an eventfd) that is readable from a send until the queue is empty, and
// once every sender is gone, so a caller can wait for it together with other
// descriptors. A post queues like a send but leaves the descriptor alone:
// for a message the receiver does not need before the sender's end.
//
// Thread-safe: Sender copies go to any threads; the Receiver belongs to one
// thread at a time.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"

namespace platform {

namespace channel_detail {

template <class T>
struct Shared {
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  int wake_fd = -1;
  bool readable = false;  // the descriptor's state, so that no call repeats it

  // Under `mu`: the descriptor is made readable by a send and by the last
  // sender's end, and cleared once the queue is empty while senders are left.
  void wake_locked() {
    if (readable) return;
    readable = signal();
  }
  // The last sender's end: readable for good, since nothing clears it once
  // no sender is left. The write may follow the unlock, so that the woken
  // receiver does not find the lock still held.
  bool disconnect_locked() {
    const bool write = !readable;
    readable = true;
    return write;
  }
  bool signal() const {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    return n == sizeof one;
  }
  void settle_locked() {
    if (!readable || !queue.empty() || senders == 0) return;
    uint64_t count;
    ssize_t n;
    do {
      n = ::read(wake_fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    readable = false;
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : shared_(o.shared_) { add(); }
  Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      drop();
      shared_ = o.shared_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues `value` and wakes the receiver; false (and `value` dropped) when
  // the receiver is gone.
  bool send(T value) { return queue(std::move(value), true); }

  // Queues `value` without waking the receiver: it finds the message at its
  // next look, at the latest when the last sender is gone. False as for send.
  bool post(T value) { return queue(std::move(value), false); }

  // Gives up this sender now; the last one disconnects the channel.
  void release() { drop(); }

 private:
  template <class U>
  friend base::Result<std::pair<Sender<U>, Receiver<U>>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { add(); }

  bool queue(T value, bool wake) {
    if (!shared_) return false;
    std::lock_guard<std::mutex> l(shared_->mu);
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(value));
    if (wake) shared_->wake_locked();
    return true;
  }

  void add() {
    if (!shared_) return;
    std::lock_guard<std::mutex> l(shared_->mu);
    ++shared_->senders;
  }
  void drop() {
    if (!shared_) return;
    bool write = false;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      if (--shared_->senders == 0) write = shared_->disconnect_locked();
    }
    if (write) (void)shared_->signal();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The oldest waiting message, or nullopt at once when none is waiting.
  std::optional<T> try_take() {
    std::lock_guard<std::mutex> l(shared_->mu);
    if (shared_->queue.empty()) {
      shared_->settle_locked();
      return std::nullopt;
    }
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    shared_->settle_locked();
    return value;
  }

  // True once every sender is gone (messages may still be waiting).
  bool disconnected() const {
    std::lock_guard<std::mutex> l(shared_->mu);
    return shared_->senders == 0;
  }

  // Readable from a send until the queue is empty, and once every sender is
  // gone.
  int wait_fd() const { return shared_->wake_fd; }

  // The oldest message, waiting up to `limit` for one (a posted one is seen
  // at the next wake-up); nullopt when none came in time or every sender is
  // gone with nothing left.
  std::optional<T> wait_take(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<T> value = try_take()) return value;
      if (disconnected()) return try_take();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{shared_->wake_fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno != EINTR) return std::nullopt;
    }
  }

 private:
  template <class U>
  friend base::Result<std::pair<Sender<U>, Receiver<U>>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void drop() {
    if (!shared_) return;
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      shared_->receiver_alive = false;
      shared_->queue.clear();
    }
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel with one sender (copy it for more) and its receiver. Error:
// "channel_unavailable" when no eventfd can be made.
template <class T>
base::Result<std::pair<Sender<T>, Receiver<T>>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) return base::err("channel_unavailable");
  Sender<T> sender(shared);
  Receiver<T> receiver(std::move(shared));
  return std::pair<Sender<T>, Receiver<T>>(std::move(sender), std::move(receiver));
}

}  // namespace platform
