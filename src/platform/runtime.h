#pragma once
// The async run time: a worker pool for detached tasks and a growable pool of
// blocking threads for closures that wait on children, dialogs or the network.
//
// A task that has blocking work never waits on a worker: it hands the work to
// `spawn_blocking` together with its continuation, and the continuation is
// scheduled back onto the worker pool when the closure has ended. So a task
// waiting for its blocking work holds no thread; the work holds one blocking
// thread for its whole length.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// A move-only callable that is called at most once. The callable and all it
// captured are released as soon as the call returns (or throws), so a closure
// releases what it holds when its work ends.
//
// One thread at a time.
template <class Sig>
class OnceFunction;

template <class R, class... Args>
class OnceFunction<R(Args...)> {
 public:
  OnceFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OnceFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
  OnceFunction(F&& f)  // NOLINT(google-explicit-constructor)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  OnceFunction(OnceFunction&&) noexcept = default;
  OnceFunction& operator=(OnceFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Calls an engaged function once; afterwards it is empty.
  R operator()(Args... args) {
    std::unique_ptr<Base> impl = std::move(impl_);
    return impl->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The end of one blocking closure: its result, or an abnormal end (an
// exception escaped it, or no blocking thread could be started for it).
template <class T>
struct Joined {
  std::optional<T> value;  // set when the closure returned normally
  std::string abnormal;    // what ended it abnormally, when `value` is empty
  bool ok() const { return value.has_value(); }
};

// The unit value of a closure that returns void.
using Unit = std::monostate;

struct RuntimeOptions {
  // Worker threads; 0 means one per logical processor (at least one).
  std::size_t workers = 0;
  // The most blocking threads that run at once; further closures queue.
  std::size_t blocking_cap = 512;
  // A blocking thread with nothing to do for this long ends.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
};

// Thread-safe: every method may be called from any thread, except that an
// instance is destroyed only from a thread that is none of its own.
// Destroying an instance runs every queued task and closure (and the tasks
// they schedule) to its end, then joins all threads. The shared instance is
// never destroyed.
class Runtime {
 public:
  // Starts the worker threads. Throws std::system_error when not even one
  // worker thread can be started; fewer than asked is accepted.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The application's run time, created on first use with the default
  // options. A run time that cannot start at all is a fatal error.
  static Runtime& shared();

  // Runs `task` on a worker thread, detached: nothing waits for it and nothing
  // cancels it. An exception escaping the task ends only that task.
  void spawn(OnceFunction<void()> task);

  // Runs `closure` on a blocking thread, then `done(Joined<R>)` as a task on
  // the worker pool. `done` runs exactly once. R is the closure's result, or
  // Unit for a closure returning void. Throws (out of memory) only when
  // nothing was queued; `done` is then released uncalled.
  template <class F, class Done>
  void spawn_blocking(F&& closure, Done&& done);

  std::size_t worker_count() const;
  // Blocking threads alive now (busy or idle).
  std::size_t blocking_thread_count() const;

 private:
  // `job(true)` runs the closure; `job(false)` reports that it cannot run.
  using BlockingJob = OnceFunction<void(bool)>;
  void submit_blocking(BlockingJob job);
  static std::string describe(std::exception_ptr e);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class F, class Done>
void Runtime::spawn_blocking(F&& closure, Done&& done) {
  using Raw = std::invoke_result_t<std::decay_t<F>&>;
  using R = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
  BlockingJob job = [this, closure = std::decay_t<F>(std::forward<F>(closure)),
                     done = OnceFunction<void(Joined<R>)>(std::forward<Done>(done))](bool start) mutable {
    auto joined = std::make_unique<Joined<R>>();
    if (!start) {
      joined->abnormal = "no blocking thread could be started";
    } else {
      try {
        if constexpr (std::is_void_v<Raw>) {
          OnceFunction<void()>(std::move(closure))();
          joined->value.emplace();
        } else {
          joined->value.emplace(OnceFunction<R()>(std::move(closure))());
        }
      } catch (...) {
        joined->value.reset();
        joined->abnormal = describe(std::current_exception());
      }
    }
    spawn([done = std::move(done), joined = std::move(joined)]() mutable { done(std::move(*joined)); });
  };
  submit_blocking(std::move(job));
}

}  // namespace platform
