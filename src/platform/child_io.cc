/*
 * Waits on a child's descriptor in a way another thread can interrupt. wait_ready polls that
 * descriptor together with an optional cancel descriptor, and both readers go through it before
 * each read(2), so a cancel is noticed between reads. read_to_end alternates wait_ready with
 * BoundedRead::read_once and judges its limit by the running total that read_once keeps.
 */
#include "platform/child_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform {

// Non-blocking, so that clear() returns at once when nothing has been signalled. If eventfd fails,
// fd_ is -1 and signal() and clear() do nothing.
CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelSignal::signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void CancelSignal::clear() {
  if (fd_ < 0) return;
  uint64_t count;
  ssize_t n;
  do {
    // One read takes the whole counter back to zero, so several signals before a clear make a
    // single wake-up.
    n = ::read(fd_, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

int poll_timeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

Ready wait_ready(int fd, short events, int cancel, std::optional<SteadyTime> deadline) {
  pollfd fds[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
  const nfds_t count = cancel >= 0 ? 2 : 1;
  for (;;) {
    const int timeout = poll_timeout(deadline);
    const int rc = ::poll(fds, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Ready::kFailed;
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) return Ready::kCancel;
    if ((fds[0].revents & POLLNVAL) != 0) return Ready::kFailed;
    if (fds[0].revents != 0) return Ready::kReady;
    // Only a zero timeout means the deadline has passed. With 90 s left, poll returns 0 after its
    // capped 60 s and the loop goes round for the remaining 30 s.
    if (rc == 0 && timeout == 0) return Ready::kTimeout;
  }
}

ssize_t read_when_ready(int fd, char* buf, std::size_t size, int cancel) {
  for (;;) {
    if (wait_ready(fd, POLLIN, cancel) != Ready::kReady) return -1;
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
}

BoundedRead::Step BoundedRead::read_once(int fd, std::size_t most) {
  const std::size_t ask = std::max<std::size_t>(1, std::min({chunk, kMaxChunk, most}));
  const std::size_t had = kept.size();
  ssize_t n;
  int error = 0;
  if (had < keep) {
    // Asking for no more than is still kept leaves the rest for a later
    // read into the scratch buffer.
    kept.resize(had + std::min(ask, keep - had));
    n = ::read(fd, kept.data() + had, kept.size() - had);
    // Saved before the resize below, which could change errno.
    error = errno;
    kept.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  } else {
    if (dropped_.size() < ask) dropped_.resize(ask);
    n = ::read(fd, dropped_.data(), ask);
    error = errno;
  }
  if (n < 0) return error == EINTR || error == EAGAIN || error == EWOULDBLOCK ? Step::kAgain : Step::kFailed;
  if (n == 0) return Step::kEnd;
  total += static_cast<std::size_t>(n);
  return Step::kData;
}

ReadEnd read_to_end(int fd, BoundedRead& into, std::size_t limit, int cancel) {
  for (;;) {
    if (wait_ready(fd, POLLIN, cancel) != Ready::kReady) return ReadEnd::kFailed;
    const std::size_t left = limit - std::min(limit, into.total);
    // One byte past the limit is asked for, to tell a full stream from an overlong one: with limit
    // 10 and total 10, a further byte makes 11 and gives kOverLimit, an end gives kEnd. At
    // SIZE_MAX the + 1 would wrap to 0.
    switch (into.read_once(fd, left == SIZE_MAX ? left : left + 1)) {
      case BoundedRead::Step::kEnd: return ReadEnd::kEnd;
      case BoundedRead::Step::kFailed: return ReadEnd::kFailed;
      case BoundedRead::Step::kAgain: break;
      case BoundedRead::Step::kData:
        if (into.total > limit) return ReadEnd::kOverLimit;
        break;
    }
  }
}

}  // namespace platform
