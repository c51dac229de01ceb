/*
 * Exercises a runtime that runs short tasks on a fixed set of workers and blocking closures on a
 * separate, capped pool of threads. A closure's result or failure comes back as a Joined value to
 * a continuation that runs on a worker. The tests use real threads: Counter lets the test thread
 * wait for events, and Gate holds closures in place until the test lets them go. Both stop waiting
 * after a minute by default, so a lost task shows up as a failed check.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Counts events and lets the test wait for a number of them, with a deadline.
class Counter {
 public:
  // The notification is sent with the lock held, so a waiter cannot return from wait_for and
  // destroy the Counter while notify_all is still using it.
  void add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    cv_.notify_all();
  }
  // Succeeds once the count is at least n, even if that happened before the call, and returns
  // false at the limit. The count never goes back, so tests that need an exact number also check
  // value().
  bool wait_for(int n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return count_ >= n; });
  }
  int value() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A gate that blocking closures wait on until the test opens it.
class Gate {
 public:
  // The gate stays open once opened, so a closure that arrives late passes straight through.
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Runtime, RunsEveryTaskSpawnedFromManyThreads) {
  Runtime rt(RuntimeOptions{.workers = 4});
  EXPECT_EQ(rt.worker_count(), 4u);
  Counter done;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) rt.spawn([&] { done.add(); });
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(done.wait_for(kThreads * kPerThread));
  // The wait accepts 8000 or more, so this second look is what catches a task that ran twice.
  EXPECT_EQ(done.value(), kThreads * kPerThread);
}

TEST(Runtime, DefaultsToOneWorkerPerProcessor) {
  Runtime rt;
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library may answer 0 when it cannot tell the number of processors, and the
  // runtime then has to fall back to one worker.
  EXPECT_EQ(rt.worker_count(), n == 0 ? 1u : n);
}

TEST(Runtime, ATaskThatThrowsEndsOnlyItself) {
  // With a single worker, an exception that ended its thread would leave nobody to run the last
  // task.
  Runtime rt(RuntimeOptions{.workers = 1});
  Counter done;
  rt.spawn([] { throw std::runtime_error("boom"); });
  // An int is not derived from std::exception, so catching that class alone would let it through.
  rt.spawn([] { throw 42; });
  rt.spawn([&] { done.add(); });
  EXPECT_TRUE(done.wait_for(1));
}

TEST(Runtime, BlockingResultReachesTheContinuationOnAWorker) {
  Runtime rt(RuntimeOptions{.workers = 1});
  // There is only one worker, so a first task can note its thread id for the comparisons below.
  // The ids and the result are written before add(), whose mutex makes them visible to the test
  // thread after the wait.
  std::thread::id worker;
  Counter ready;
  rt.spawn([&] {
    worker = std::this_thread::get_id();
    ready.add();
  });
  ASSERT_TRUE(ready.wait_for(1));

  std::thread::id closure_thread;
  std::thread::id done_thread;
  std::optional<int> got;
  Counter done;
  rt.spawn_blocking(
      [&] {
        closure_thread = std::this_thread::get_id();
        return 7;
      },
      [&](Joined<int> j) {
        done_thread = std::this_thread::get_id();
        got = j.value;
        done.add();
      });
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(got, 7);
  EXPECT_NE(closure_thread, worker);
  EXPECT_EQ(done_thread, worker);
}

TEST(Runtime, AnAbnormalEndIsReportedAsAFailedJoin) {
  struct Case {
    const char* name;
    std::function<int()> closure;
    bool ok;
    std::string abnormal;
  };
  // The text of bad_alloc differs between standard libraries, so the expected value is taken from
  // what() instead of being spelled out.
  const Case kCases[] = {
      {.name = "returns", .closure = [] { return 1; }, .ok = true, .abnormal = ""},
      {.name = "std exception", .closure = []() -> int { throw std::runtime_error("disk on fire"); }, .ok = false,
       .abnormal = "disk on fire"},
      {.name = "bad_alloc", .closure = []() -> int { throw std::bad_alloc(); }, .ok = false,
       .abnormal = std::bad_alloc().what()},
      {.name = "not an exception class", .closure = []() -> int { throw 5; }, .ok = false,
       .abnormal = "unknown exception"},
  };
  Runtime rt(RuntimeOptions{.workers = 2});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Counter done;
    Joined<int> seen;
    rt.spawn_blocking(c.closure, [&](Joined<int> j) {
      seen = std::move(j);
      done.add();
    });
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_EQ(seen.ok(), c.ok);
    EXPECT_EQ(seen.abnormal, c.abnormal);
  }
}

TEST(Runtime, VoidClosureJoinsWithUnit) {
  Runtime rt(RuntimeOptions{.workers = 1});
  Counter done;
  bool ran = false;
  bool ok = false;
  // A void closure has no result to carry, so the join uses Unit and still tells success from
  // failure.
  rt.spawn_blocking([&] { ran = true; }, [&](Joined<Unit> j) {
    ok = j.ok();
    done.add();
  });
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ok);
}

// What a blocking closure holds (for example a busy flag's guard) is released
// when the closure ends, before the continuation runs.
TEST(Runtime, ClosureCapturesAreReleasedBeforeTheContinuation) {
  struct Releases {
    std::atomic<bool>* flag;
    ~Releases() { flag->store(true); }
  };
  Runtime rt(RuntimeOptions{.workers = 1});
  std::atomic<bool> released{false};
  bool released_at_done = false;
  Counter done;
  auto held = std::make_unique<Releases>(Releases{&released});
  rt.spawn_blocking([held = std::move(held)] { return 1; },
                    [&](Joined<int>) {
                      released_at_done = released.load();
                      done.add();
                    });
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_TRUE(released_at_done);
}

TEST(Runtime, BlockingPoolNeverExceedsItsCapAndQueuesTheRest) {
  constexpr std::size_t kCap = 4;
  constexpr int kClosures = 40;
  // Forty closures on a pool of four mean that most must queue, which makes both exceeding the cap
  // and losing queued work visible.
  Runtime rt(RuntimeOptions{.workers = 2, .blocking_cap = kCap});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<std::size_t> peak_threads{0};
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  Counter done;
  for (int i = 0; i < kClosures; ++i) {
    rt.spawn_blocking(
        [&] {
          const int now = ++running;
          int seen = peak.load();
          // Raises peak to now unless another thread has already stored as much. A failed exchange
          // reloads seen: with now at 3 and seen at 2, a rival's 4 ends the loop without a write.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::size_t threads = rt.blocking_thread_count();
          std::size_t seen_threads = peak_threads.load();
          while (threads > seen_threads && !peak_threads.compare_exchange_weak(seen_threads, threads)) {
          }
          // Held until the cap has been reached once (or the test gives up),
          // so reaching it needs no luck in the scheduling.
          while (peak.load() < static_cast<int>(kCap) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
          }
          --running;
        },
        [&](Joined<Unit> j) { done.add(j.ok() ? 1 : 1000); });
  }
  ASSERT_TRUE(done.wait_for(kClosures));
  // A failed join adds 1000 instead of 1, so the total is exactly 40 only if every closure ended
  // normally.
  EXPECT_EQ(done.value(), kClosures);
  EXPECT_EQ(peak.load(), static_cast<int>(kCap));
  EXPECT_LE(peak_threads.load(), kCap);
}

// Each closure gets its own thread while the pool is under its cap: closures
// that wait for each other all run at once.
TEST(Runtime, ClosuresUnderTheCapRunAtOnce) {
  constexpr int kClosures = 64;
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_cap = 512});
  Counter started;
  Gate gate;
  Counter done;
  for (int i = 0; i < kClosures; ++i) {
    rt.spawn_blocking(
        [&] {
          // No closure returns before the gate opens, so this count can reach 64 in time only if
          // all of them are running together.
          started.add();
          return gate.wait();
        },
        [&](Joined<bool> j) { done.add(j.value.value_or(false) ? 1 : 1000); });
  }
  EXPECT_TRUE(started.wait_for(kClosures));
  gate.open();
  ASSERT_TRUE(done.wait_for(kClosures));
  // A closure whose wait on the gate ran out returns false and adds 1000, which would spoil this
  // total.
  EXPECT_EQ(done.value(), kClosures);
}

TEST(Runtime, WaitingTasksDoNotHoldTheWorker) {
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_cap = 16});
  Gate gate;
  Counter started;
  Counter finished;
  // As many closures as the cap allows, so the blocking pool is full while the single worker must
  // stay free.
  constexpr int kWaiting = 16;
  for (int i = 0; i < kWaiting; ++i) {
    rt.spawn([&] {
      rt.spawn_blocking(
          [&] {
            started.add();
            gate.wait();
          },
          [&](Joined<Unit>) { finished.add(); });
    });
  }
  ASSERT_TRUE(started.wait_for(kWaiting));
  // Every waiting task has given the one worker back: other tasks still run.
  Counter other;
  for (int i = 0; i < 100; ++i) rt.spawn([&] { other.add(); });
  EXPECT_TRUE(other.wait_for(100));
  // The continuations cannot have run yet, because their closures are still behind the closed
  // gate.
  EXPECT_EQ(finished.value(), 0);
  gate.open();
  EXPECT_TRUE(finished.wait_for(kWaiting));
}

TEST(Runtime, IdleBlockingThreadsRetireAndNewOnesStart) {
  Runtime rt(RuntimeOptions{.workers = 1, .blocking_cap = 8, .blocking_idle = 20ms});
  // Later rounds start from an empty pool, which shows that it can grow again after all its
  // threads have retired.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Counter done;
    for (int i = 0; i < 4; ++i) {
      rt.spawn_blocking([] { std::this_thread::sleep_for(2ms); }, [&](Joined<Unit>) { done.add(); });
    }
    ASSERT_TRUE(done.wait_for(4));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Threads retire some time after their last closure, not when the continuation runs, so the
    // count is polled until it drops to zero.
    while (rt.blocking_thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rt.blocking_thread_count(), 0u);
  }
}

TEST(Runtime, DestroyingRunsQueuedWorkToItsEnd) {
  // Declared outside the block so that it outlives the runtime, whose destructor is still running
  // tasks that increment it.
  std::atomic<int> finished{0};
  constexpr int kTasks = 200;
  {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_cap = 4});
    for (int i = 0; i < kTasks; ++i) {
      // Each task starts a blocking closure whose continuation spawns one more task. The
      // destructor therefore has to drain work that is queued while it is already shutting down,
      // since nothing else waits before the final count.
      rt.spawn([&] {
        rt.spawn_blocking([] { std::this_thread::sleep_for(100us); },
                          [&](Joined<Unit>) { rt.spawn([&] { ++finished; }); });
      });
    }
  }
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(Runtime, SharedInstanceIsCreatedOnceOnFirstUse) {
  std::set<Runtime*> seen;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // The call is made before taking the lock, so that the threads can really race for the first
      // use. The mutex protects only the set.
      Runtime* rt = &Runtime::shared();
      std::lock_guard<std::mutex> l(mu);
      seen.insert(rt);
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_EQ(seen.size(), 1u);
  Counter done;
  (*seen.begin())->spawn_blocking([] { return 3; }, [&](Joined<int> j) { done.add(j.value.value_or(0)); });
  // The continuation adds the closure's result, so reaching 3 checks the value as well as the
  // completion.
  EXPECT_TRUE(done.wait_for(3));
}

}  // namespace
}  // namespace platform
