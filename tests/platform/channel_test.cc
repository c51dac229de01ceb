/*
 * Exercises a queue between copyable senders and one receiver, whose descriptor can be polled
 * along with others. The descriptor is readable while a sent value waits or once the last sender
 * is gone; a posted value is queued without making it readable. The tests move the two ends out of
 * the pair that make_channel returns, so that they can end each one at a chosen moment and check
 * the descriptor, the order of values and the disconnection.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 makes poll return at once, so this reports the present state without waiting and
// takes nothing from the queue.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Channel, TakesInOrderAndTheDescriptorFollowsTheQueue) {
  auto ch = make_channel<int>();
  ASSERT_TRUE(ch.ok());
  auto& [tx, rx] = *ch;
  EXPECT_FALSE(rx.try_take().has_value());
  EXPECT_FALSE(readable(rx.wait_fd()));
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(readable(rx.wait_fd()));
  EXPECT_EQ(rx.try_take(), 1);
  // One value is taken and one is left: readiness stands for a queue that isn't empty, not for a
  // single send.
  EXPECT_TRUE(readable(rx.wait_fd()));
  EXPECT_EQ(rx.try_take(), 2);
  EXPECT_FALSE(readable(rx.wait_fd()));
  EXPECT_FALSE(rx.disconnected());
}

TEST(Channel, APostWaitsForASendOrTheLastSendersEnd) {
  auto ch = make_channel<int>();
  ASSERT_TRUE(ch.ok());
  Receiver<int> rx = std::move(ch->second);
  Sender<int> a = std::move(ch->first);
  Sender<int> b = a;
  EXPECT_TRUE(a.post(1));
  EXPECT_FALSE(readable(rx.wait_fd())) << "a post woke the receiver";
  a.release();
  EXPECT_FALSE(readable(rx.wait_fd())) << "a sender's end woke the receiver while another is left";
  // This wake also brings out the earlier post, so 1 is taken before 2.
  EXPECT_TRUE(b.send(2));
  EXPECT_TRUE(readable(rx.wait_fd()));
  EXPECT_EQ(rx.try_take(), 1);
  EXPECT_EQ(rx.try_take(), 2);
  EXPECT_FALSE(readable(rx.wait_fd()));
  EXPECT_TRUE(b.post(3));
  EXPECT_FALSE(readable(rx.wait_fd()));
  // The end of the last sender makes the posted 3 visible. The receiver is disconnected while 3 is
  // still queued, so a reader has to drain the queue before it stops.
  b.release();
  EXPECT_TRUE(readable(rx.wait_fd()));
  EXPECT_TRUE(rx.disconnected());
  EXPECT_EQ(rx.try_take(), 3);
  EXPECT_FALSE(rx.try_take().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto ch = make_channel<std::string>();
  ASSERT_TRUE(ch.ok());
  Sender<std::string> tx = std::move(ch->first);
  { Receiver<std::string> rx = std::move(ch->second); }
  EXPECT_FALSE(tx.send("late"));
  EXPECT_FALSE(tx.post("late"));
}

TEST(Channel, LastSenderGoneDisconnectsAndWakes) {
  auto ch = make_channel<int>();
  ASSERT_TRUE(ch.ok());
  Receiver<int> rx = std::move(ch->second);
  {
    // `a` ends by release() and `b` by leaving the block; either way counts as a sender's end.
    Sender<int> a = std::move(ch->first);
    Sender<int> b = a;
    EXPECT_TRUE(b.send(7));
    a.release();
    EXPECT_FALSE(rx.disconnected());
  }
  EXPECT_TRUE(rx.disconnected());
  EXPECT_EQ(rx.try_take(), 7);  // what was sent before stays
  // The queue is empty now, yet the descriptor stays readable because the disconnection lasts.
  EXPECT_TRUE(readable(rx.wait_fd()));
  // A wait that missed the disconnection would take its whole limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.wait_take(60s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Channel, WaitTakeWakesOnASendAndTimesOut) {
  auto ch = make_channel<int>();
  ASSERT_TRUE(ch.ok());
  auto& [tx, rx] = *ch;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.wait_take(200ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * 200ms);

  // The thread sends through its own copy while `tx` lives on here, so the wait below can end only
  // by the value or its limit, not by a disconnection.
  std::thread t([s = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    s.send(42);
  });
  // A wait that missed the send would take its whole limit.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.wait_take(60s), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  t.join();
}

TEST(Channel, ManyProducersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  auto ch = make_channel<int>();
  ASSERT_TRUE(ch.ok());
  Receiver<int> rx = std::move(ch->second);
  {
    Sender<int> tx = std::move(ch->first);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([s = tx, t]() mutable {
        // Gives each thread its own range, for example 6000 to 7999 for t = 3, so the 16000 values
        // are distinct.
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(s.send(t * kEach + i));
      });
    }
    std::set<int> seen;
    while (seen.size() < static_cast<size_t>(kThreads * kEach)) {
      std::optional<int> v = rx.wait_take(60s);
      ASSERT_TRUE(v.has_value());
      // A failed insert means a value was delivered twice; a lost one would show as a wait that
      // comes back empty.
      EXPECT_TRUE(seen.insert(*v).second);
    }
    // The threads and their copies end here and `tx` ends with the block, which leaves no sender
    // for the check below.
    for (auto& th : threads) th.join();
  }
  EXPECT_TRUE(rx.disconnected());
  EXPECT_FALSE(rx.try_take().has_value());
}

}  // namespace
}  // namespace platform
