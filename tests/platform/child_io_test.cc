/*
 * Checks the waiting and reading done on pipes and child processes. wait_ready ends by readiness,
 * a cancel, a deadline or a failure, and the reads build on the same outcomes while bounding how
 * much is kept and how much is taken at all. The helpers supply the pipes: pipe_or_die gives both
 * ends to a test, and fed gives a read end whose bytes come from a thread that then closes the
 * other end.
 */
#include "platform/child_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::pair<UniqueFd, UniqueFd> pipe_or_die() {
  auto p = make_pipe();
  if (!p.ok()) ADD_FAILURE() << p.error();
  return std::move(p).value();
}

// A pipe already written and closed, as a child that ended leaves it.
UniqueFd fed(const std::string& bytes) {
  auto [read_end, write_end] = pipe_or_die();
  // Written from a thread because a pipe holds a limited amount: the larger cases would block here
  // before anyone reads. The thread owns the write end, so its finish is what gives the reader an
  // end of file.
  std::thread writer([fd = std::move(write_end), bytes]() mutable {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  });
  // Detaching is possible because the lambda holds its own descriptor and a copy of the bytes,
  // nothing of this frame.
  writer.detach();
  // The move has to be spelled out: a structured binding is not moved implicitly on return.
  return std::move(read_end);
}

TEST(CancelSignal, WakesEveryWaiterAndStaysReadableUntilCleared) {
  CancelSignal cancel;
  ASSERT_TRUE(cancel.valid());
  auto [a, a_write] = pipe_or_die();
  auto [b, b_write] = pipe_or_die();
  // Starts from a value the test does not expect, so a waiter that never stored its result shows.
  Ready seen_a = Ready::kFailed, seen_b = Ready::kFailed;
  // The descriptors by name: clang 14 captures no structured binding.
  const int a_fd = a.get(), b_fd = b.get();
  std::thread waiter_a([&] { seen_a = wait_ready(a_fd, POLLIN, cancel.fd()); });
  std::thread waiter_b([&] { seen_b = wait_ready(b_fd, POLLIN, cancel.fd()); });
  // Lets both waiters block first. The outcome is the same if one comes late, since the signal
  // stays up until cleared.
  std::this_thread::sleep_for(20ms);
  cancel.signal();
  waiter_a.join();
  waiter_b.join();
  EXPECT_EQ(seen_a, Ready::kCancel);
  EXPECT_EQ(seen_b, Ready::kCancel);
  // Still readable for a later waiter; a cancel wins over a ready pipe.
  ASSERT_EQ(::write(a_write.get(), "x", 1), 1);
  EXPECT_EQ(wait_ready(a.get(), POLLIN, cancel.fd()), Ready::kCancel);
  cancel.clear();
  // The byte written above was never read, so the pipe is ready as soon as the cancel no longer
  // hides it.
  EXPECT_EQ(wait_ready(a.get(), POLLIN, cancel.fd()), Ready::kReady);
  EXPECT_EQ(wait_ready(b.get(), POLLIN, cancel.fd(), std::chrono::steady_clock::now()), Ready::kTimeout);
}

TEST(WaitReady, DeadlineHangUpPidfdAndAClosedDescriptor) {
  auto [read_end, write_end] = pipe_or_die();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_ready(read_end.get(), POLLIN, -1, start + 50ms), Ready::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // No deadline gives -1, which poll takes as no limit. A deadline already past must give 0, as a
  // negative remainder would wait forever.
  EXPECT_EQ(poll_timeout(std::nullopt), -1);
  EXPECT_EQ(poll_timeout(start), 0);

  write_end.reset();  // a hang-up counts as ready
  EXPECT_EQ(wait_ready(read_end.get(), POLLIN, -1, std::chrono::steady_clock::now() + 10s), Ready::kReady);
  // Keeps the bare number, which after the reset names no open descriptor.
  const int closed = read_end.get();
  read_end.reset();
  EXPECT_EQ(wait_ready(closed, POLLIN), Ready::kFailed);

  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", "exit 0"};
  o.output = o.error = SpawnOptions::Output::kNull;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_GE(child->pidfd(), 0);
  // A pidfd turns readable when the process ends; the exit status still has to be collected by
  // wait().
  EXPECT_EQ(wait_ready(child->pidfd(), POLLIN, -1, std::chrono::steady_clock::now() + 10s), Ready::kReady);
  EXPECT_TRUE(child->wait().success());
}

// What is still in the pipe up to its end.
std::size_t rest_of(int fd) {
  std::size_t rest = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = read_when_ready(fd, buf, sizeof buf);
    if (n <= 0) return rest;
    rest += static_cast<std::size_t>(n);
  }
}

TEST(ReadToEnd, KeepsItsShareAndStopsPastTheLimit) {
  struct Case {
    // `keep` bounds what is stored and `limit` what is read; they are independent, so keep 100
    // with a limit of 1 MiB reads all 100000 bytes and stores 100.
    std::size_t size, keep, limit;
    ReadEnd end;
  };
  const Case cases[] = {
      {0, 10, 10, ReadEnd::kEnd},
      {65536, 65536, 65536, ReadEnd::kEnd},
      {65537, 65536, 65536, ReadEnd::kOverLimit},
      {100000, 100, 1u << 20, ReadEnd::kEnd},  // the rest is read and dropped
      {5000, 3000, 1u << 20, ReadEnd::kEnd},   // kept up to a point inside a read
      {70000, 0, 65536, ReadEnd::kOverLimit},
      {20000, 0, 8192, ReadEnd::kOverLimit},
  };
  // Runs each row with a small and the largest chunk, as the results must not depend on where
  // reads are cut. With 2048, a full second read covers bytes 2048 to 4095, and a keep of 3000
  // takes only 952 of them.
  for (const std::size_t chunk : {std::size_t{2048}, BoundedRead::kMaxChunk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, keep " + std::to_string(c.keep) + ", chunk " +
                   std::to_string(chunk));
      std::string bytes(c.size, 'a');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
      UniqueFd pipe = fed(bytes);
      BoundedRead read;
      read.keep = c.keep;
      read.chunk = chunk;
      EXPECT_EQ(read_to_end(pipe.get(), read, c.limit), c.end);
      if (c.end == ReadEnd::kEnd) {
        EXPECT_EQ(read.total, c.size);
        EXPECT_EQ(read.kept, bytes.substr(0, c.keep));
      } else {
        // One byte past the limit is enough to know; the rest stays unread.
        EXPECT_EQ(read.total, c.limit + 1);
        EXPECT_EQ(read.kept, bytes.substr(0, std::min(c.keep, c.limit + 1)));
        // For 20000 bytes and a limit of 8192, 8193 are read and 11807 must still be in the pipe.
        EXPECT_EQ(rest_of(pipe.get()), c.size - c.limit - 1);
      }
    }
  }
}

TEST(ReadToEnd, AWriterThatNeverClosesEndsOnlyByTheCancel) {
  auto [read_end, write_end] = pipe_or_die();
  ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  CancelSignal cancel;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.signal();
  });
  BoundedRead read;
  read.keep = 10;
  // A cancel is reported as kFailed, with no value of its own, and what was read before it stays
  // in `kept`.
  EXPECT_EQ(read_to_end(read_end.get(), read, 100, cancel.fd()), ReadEnd::kFailed);
  canceller.join();
  EXPECT_EQ(read.kept, "abc");

  char buf[8];
  // The signal was not cleared, so this read is cancelled at once.
  EXPECT_EQ(read_when_ready(read_end.get(), buf, sizeof buf, cancel.fd()), -1);
  // Nothing there on a non-blocking descriptor: look again later.
  ASSERT_EQ(::fcntl(read_end.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(read.read_once(read_end.get()), BoundedRead::Step::kAgain);
  write_end.reset();
  EXPECT_EQ(read_when_ready(read_end.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace platform
