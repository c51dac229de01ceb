#pragma once
// What the threads that serve a child share: a signal descriptor that wakes
// every waiter, a wait for one descriptor (a pipe or a pidfd) with an
// optional deadline, and a bounded read of a child's stream.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// An eventfd that is readable from its signal until it is cleared: a
// cancel is never cleared, so every thread waiting on it wakes and ends; a
// wake-up is cleared by its one waiter before it looks again. Thread-safe;
// shared (shared_ptr) by a run and its threads.
class CancelSignal {
 public:
  CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  ~CancelSignal();
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void signal();
  void clear();

 private:
  int fd_;
};

// poll's timeout until `deadline`: -1 without one, 0 once it has passed,
// else the milliseconds left rounded up (at most a minute, so a long wait
// looks again).
int poll_timeout(std::optional<SteadyTime> deadline);

enum class Ready { kReady, kCancel, kTimeout, kFailed };

// Waits until `fd` shows one of `events` (a hang-up or an error counts
// too), `cancel` is readable (-1: none) or `deadline` passes. A readable
// `cancel` wins over a ready `fd`. kFailed: poll failed or `fd` is not
// open. Interruptions are waited through.
Ready wait_ready(int fd, short events, int cancel = -1, std::optional<SteadyTime> deadline = std::nullopt);

// One read(2) of at most `size` bytes once `fd` is readable: the count, 0
// at the end, -1 on a failure or once `cancel` is readable.
ssize_t read_when_ready(int fd, char* buf, std::size_t size, int cancel = -1);

// A child's stream read in pieces: the first `keep` bytes are kept, the
// rest counted and dropped. Bytes to keep are read straight into `kept`,
// the others into a buffer on the heap, so that the reader's stack stays
// small (a pipe thread's stack is then handed back at its end without a
// page to free). One thread at a time.
struct BoundedRead {
  enum class Step { kData, kEnd, kAgain, kFailed };
  std::size_t keep = 0;
  std::size_t chunk = 16384;  // bytes asked of one read, at most 65,536
  std::string kept;
  std::size_t total = 0;

  // One read(2) of what `fd` holds, of at most `most` bytes (at least one
  // is asked for). kAgain: interrupted, or nothing there yet on a
  // non-blocking descriptor.
  Step read_once(int fd, std::size_t most = kMaxChunk);

  static constexpr std::size_t kMaxChunk = 65536;

 private:
  std::string dropped_;  // scratch for the bytes past `keep`
};

enum class ReadEnd { kEnd, kOverLimit, kFailed };

// Reads `fd` into `into` until its end, waiting with wait_ready, never
// more than `limit` + 1 bytes in all. More than `limit` bytes end the read
// at once (kOverLimit); a failed read or a readable `cancel` is kFailed.
ReadEnd read_to_end(int fd, BoundedRead& into, std::size_t limit, int cancel = -1);

}  // namespace platform
