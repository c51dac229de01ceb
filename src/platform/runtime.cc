#include "platform/runtime.h"

#include "platform/fatal.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

// Both pools wait on condition variables, so their state sits under plain
// mutexes rather than base::Guarded; no lock is held while a task, a closure
// or a thread join runs.
struct Runtime::Impl {
  explicit Impl(RuntimeOptions o) : options(o) {}

  RuntimeOptions options;

  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<OnceFunction<void()>> tasks;  // guarded by work_mu
  // Closures queued or running whose continuation has not been queued yet;
  // the workers stay while any is left, so a draining run time loses none.
  std::size_t outstanding = 0;  // guarded by work_mu
  bool stopping = false;        // guarded by work_mu
  std::vector<std::thread> workers;  // fixed after construction

  std::mutex blocking_mu;
  std::condition_variable blocking_cv;
  std::condition_variable retired_cv;    // a blocking thread retired (live went down)
  std::deque<BlockingJob> jobs;          // guarded by blocking_mu
  std::list<std::thread> blocking;       // guarded by blocking_mu
  std::vector<std::thread> retired;      // guarded by blocking_mu; ended, not yet joined
  std::size_t live = 0;                  // guarded by blocking_mu
  std::size_t idle = 0;                  // guarded by blocking_mu
  bool blocking_stopping = false;        // guarded by blocking_mu

  void worker_loop() noexcept;
  void blocking_loop(std::list<std::thread>::iterator self) noexcept;
  void closure_finished() noexcept;
};

void Runtime::Impl::worker_loop() noexcept {
  for (;;) {
    OnceFunction<void()> task;
    try {
      std::unique_lock<std::mutex> l(work_mu);
      work_cv.wait(l, [&] { return !tasks.empty() || (stopping && outstanding == 0); });
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    } catch (...) {
      return;
    }
    try {
      task();
    } catch (...) {
      // The failure ends this task only; the worker carries on.
    }
  }
}

void Runtime::Impl::closure_finished() noexcept {
  std::lock_guard<std::mutex> l(work_mu);
  if (--outstanding == 0 && stopping) work_cv.notify_all();
}

void Runtime::Impl::blocking_loop(std::list<std::thread>::iterator self) noexcept {
  for (;;) {
    BlockingJob job;
    try {
      std::unique_lock<std::mutex> l(blocking_mu);
      ++idle;
      blocking_cv.wait_for(l, options.blocking_idle, [&] { return !jobs.empty() || blocking_stopping; });
      --idle;
      if (jobs.empty()) {
        // Idle for too long, or the run time is going away: retire. The
        // thread object moves to `retired` and is joined by whoever starts
        // the next blocking thread, or by the destructor. Its room there was
        // reserved when the thread was started.
        --live;
        retired.push_back(std::move(*self));
        blocking.erase(self);
        retired_cv.notify_all();
        return;
      }
      job = std::move(jobs.front());
      jobs.pop_front();
    } catch (...) {
      return;
    }
    try {
      job(true);
    } catch (...) {
      // The job contains the closure's own failures; nothing else may leave.
    }
    closure_finished();
  }
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  std::size_t n = options.workers;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  if (impl_->options.blocking_cap == 0) impl_->options.blocking_cap = 1;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
    } catch (const std::system_error&) {
      if (impl_->workers.empty()) throw;
      break;
    }
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard<std::mutex> l(impl_->work_mu);
    impl_->stopping = true;
  }
  impl_->work_cv.notify_all();
  for (auto& t : impl_->workers) t.join();

  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> l(impl_->blocking_mu);
    impl_->blocking_stopping = true;
  }
  impl_->blocking_cv.notify_all();
  // A blocking thread removes itself from the list under the lock and
  // announces it, so wait for every one to have retired before joining them.
  {
    std::unique_lock<std::mutex> l(impl_->blocking_mu);
    impl_->retired_cv.wait(l, [&] { return impl_->live == 0; });
    retired = std::move(impl_->retired);
    impl_->retired.clear();
  }
  for (auto& t : retired) t.join();
}

Runtime& Runtime::shared() {
  static Runtime* const runtime = [] {
    try {
      return new Runtime();
    } catch (const std::exception& e) {
      fatal_error("failed to start the async run time", e.what());
    } catch (...) {
      fatal_error("failed to start the async run time", "unknown error");
    }
  }();
  return *runtime;
}

void Runtime::spawn(OnceFunction<void()> task) {
  {
    std::lock_guard<std::mutex> l(impl_->work_mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->work_cv.notify_one();
}

void Runtime::submit_blocking(BlockingJob job) {
  {
    std::lock_guard<std::mutex> l(impl_->work_mu);
    ++impl_->outstanding;
  }
  BlockingJob orphan;
  std::vector<std::thread> reap;
  try {
    std::lock_guard<std::mutex> l(impl_->blocking_mu);
    reap.swap(impl_->retired);
    impl_->jobs.push_back(std::move(job));
    // Every queued job is matched with an idle thread or gets a new one,
    // up to the cap; beyond it, jobs wait for a thread to come free.
    if (impl_->idle > 0) impl_->blocking_cv.notify_one();
    if (impl_->jobs.size() > impl_->idle && impl_->live < impl_->options.blocking_cap) {
      try {
        // Room for this thread in `retired`, so that retiring never allocates.
        impl_->retired.reserve(impl_->retired.size() + impl_->live + 1);
        auto it = impl_->blocking.emplace(impl_->blocking.end());
        try {
          *it = std::thread([impl = impl_.get(), it] { impl->blocking_loop(it); });
          ++impl_->live;
        } catch (...) {
          impl_->blocking.erase(it);
          throw;
        }
      } catch (...) {
        // With no thread at all the job would never run: report it instead.
        if (impl_->live == 0) {
          orphan = std::move(impl_->jobs.back());
          impl_->jobs.pop_back();
        }
      }
    }
  } catch (...) {
    // Queuing itself failed (out of memory): nothing was queued.
    impl_->closure_finished();
    for (auto& t : reap) t.join();
    throw;
  }
  for (auto& t : reap) t.join();
  if (orphan) {
    try {
      orphan(false);
    } catch (...) {
    }
    impl_->closure_finished();
  }
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard<std::mutex> l(impl_->blocking_mu);
  return impl_->live;
}

std::string Runtime::describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform
