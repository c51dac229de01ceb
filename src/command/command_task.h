#pragma once
// The task frame of the sixteen asynchronous commands, and the run of the
// synchronous ones. The dispatch moves a call into a `CommandRun` of the
// command's table row (its body and failure answer). A synchronous row's run
// goes to `run_sync_command`, which runs the body on the dispatch's own
// thread, the main thread. An asynchronous row's run goes to
// `spawn_command_task`; the task then reads the inputs and runs the
// command's checks on a worker thread, runs the command's blocking work on
// the blocking pool, turns the result into the answer and delivers it. Every
// call handed over is answered exactly once: a failure anywhere in the task
// (the blocking closure, reading the inputs, the checks, writing the value)
// answers the command's fixed failure answer.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "command/command_row.h"
#include "config/access_tables.h"
#include "platform/invoke.h"
#include "platform/runtime.h"

namespace command {

// A command's result before it becomes the call's answer: an error code, an
// answer already made (such as an input reader's failure), nothing, a value's
// text, or a value together with its writer. Every command body makes its
// answer here, from a service's `base::Result` through `from`.
//
// One thread at a time.
class CommandResult {
 public:
  using Writer = platform::OnceFunction<void(base::JsonWriter&)>;

  // An error-code text; the page receives it as a JSON string.
  static CommandResult failure(std::string_view code);
  // An answer as it is, for example the error value of an input reader.
  static CommandResult answer(platform::InvokeAnswer answer);
  // No success value: the body "null".
  static CommandResult nothing();
  // A success value, written by `writer` when the answer is made.
  static CommandResult written(Writer writer);
  // A success value already written as compact JSON text, or its writer's
  // failure, which becomes the error "JSON error: {}" with its message.
  static CommandResult text(base::Result<std::string> body);
  // `write(base::JsonWriter&, const T&)` writes the value.
  template <class T, class W>
  static CommandResult value(T v, W write) {
    return written([v = std::move(v), write = std::move(write)](base::JsonWriter& w) { write(w, v); });
  }
  // A service's result: its code, or its value through `write`. A `write`
  // that takes a base::JsonWriter& writes the value when the answer is made;
  // one that takes the value alone gives back its text (or a
  // base::Result<std::string>), made here at once.
  template <class T, class W>
  static CommandResult from(base::Result<T> result, W write) {
    if (!result.ok()) return failure(result.error());
    if constexpr (std::is_invocable_v<W&, base::JsonWriter&, const T&>) {
      return value(std::move(result).value(), std::move(write));
    } else {
      return text(write(std::as_const(result.value())));
    }
  }
  // No success value: the body "null", or the error passed on.
  static CommandResult from(base::Result<void> result);

  // Error value: passed on. Nothing: body "null". A value: its writer's
  // text, and a writer failure becomes the error "JSON error: {}" with the
  // writer's message. The writer may throw; the exception leaves here.
  platform::InvokeAnswer to_answer() &&;

 private:
  CommandResult() = default;
  std::optional<platform::InvokeAnswer> answer_;  // set unless a value is to be written
  Writer writer_;
};

// One result that several calls share: completed once by whoever runs the
// shared work, and every call waiting on it is then answered from it. A
// waiting call holds no thread.
//
// Thread-safe.
class SharedCommandResult {
 public:
  // The answer, or nullopt when the shared work ended abnormally.
  using Waiter = platform::OnceFunction<void(const std::optional<platform::InvokeAnswer>&)>;

  // Runs `waiter` once: at once on this thread when the result is complete,
  // else on the thread that completes it.
  void on_complete(Waiter waiter);
  // The first completion counts; later ones are ignored. Runs the waiters
  // on this thread, after the lock is released.
  void complete(std::optional<platform::InvokeAnswer> answer);

 private:
  std::mutex mu_;  // guards the three fields below
  bool done_ = false;
  std::optional<platform::InvokeAnswer> answer_;
  std::vector<Waiter> waiters_;
};

// What a command body gives back once it has read its inputs and run its
// non-blocking checks: its result at once, or its blocking work.
//
// One thread at a time.
struct CommandFuture {
  static CommandFuture ready(CommandResult result);
  static CommandFuture block(platform::OnceFunction<CommandResult()> work,
                             platform::OnceFunction<CommandResult(CommandResult)> finish = {});
  // Answered from `result` once it completes; an abnormal end of the shared
  // work answers the command's failure answer.
  static CommandFuture shared(std::shared_ptr<SharedCommandResult> result);

  // Set when the command answers without blocking work.
  std::optional<CommandResult> immediate;
  // Runs on the blocking pool. It owns what it captured, and releases it
  // when it ends (a busy flag's guard, for example).
  platform::OnceFunction<CommandResult()> blocking;
  // Optional; runs on a worker after a normal end of `blocking`.
  platform::OnceFunction<CommandResult(CommandResult)> finish;
  // Set when the command is answered from a result it shares with others.
  std::shared_ptr<SharedCommandResult> shared_result;
};

// The answer of a command that refuses its call: `text` (an input reader's
// text or an error code) as the error value, at once. Every command's
// refusal, synchronous or asynchronous.
CommandFuture refuse(std::string_view text);

class CommandRun;

// Reads the inputs of the call in the command's order and runs its
// non-blocking checks. A synchronous row's body runs on the main thread,
// inside the dispatch, and so must not wait; an asynchronous row's body runs
// on a worker thread of the run time. An exception leaving it answers the
// command's failure answer.
using CommandBody = std::function<CommandFuture(const CommandRun&)>;

// A call's message and access entries, carried by whoever holds the call:
// the dispatch while a synchronous command runs, the task of an
// asynchronous one until its answer. Commands that read no inputs carry
// neither.
struct CarriedCall {
  std::optional<platform::InvokeMessage> message;
  config::AccessGrant access;
};

// The part of a task that reads the inputs and runs the command. It borrows
// the call from its carrier until it is released, even after the inputs
// were read.
//
// One thread at a time: built by the dispatch, then owned by its task (or,
// for a synchronous command, run by the dispatch itself).
class CommandRun {
 public:
  // The run of `row`'s command: its name, body and failure answer, over
  // the call `call` carries (none: nullptr), which outlives the run's use
  // of it. `body` stands in for the row's (a body over other options).
  explicit CommandRun(const CommandRow& row, const CarriedCall* call = nullptr)
      : CommandRun(row, row.body.function(), call) {}
  CommandRun(const CommandRow& row, CommandBody body, const CarriedCall* call = nullptr);
  CommandRun(std::string command, CommandBody body, platform::InvokeAnswer failure_answer,
             const CarriedCall* call = nullptr);

  const std::string& command() const { return command_; }
  // Whether the run borrows a call's message: false for a command that
  // reads no inputs, and once released.
  bool has_call() const { return call_ != nullptr && call_->message.has_value(); }
  // The call's message, which every body that reads inputs reads. A run
  // without it is a row wired without its inputs: std::logic_error, which
  // answers the command's failure answer (in its task or its synchronous
  // run alike).
  const platform::InvokeMessage& call() const;
  const config::AccessGrant& access() const;

  // Runs the body. May throw.
  CommandFuture start() const;
  const platform::InvokeAnswer& failure_answer() const { return failure_answer_; }
  // Borrows the call `call` carries from now on.
  void borrow(const CarriedCall* call) noexcept { call_ = call; }
  // Lets go of the call.
  void release() noexcept { call_ = nullptr; }

 private:
  std::string command_;
  CommandBody body_;
  platform::InvokeAnswer failure_answer_;
  const CarriedCall* call_ = nullptr;
};

// The run of a body that reads the JSON arguments `Keys` (command_row.h):
// the run it borrows, and the key of each of its arguments, which it gives
// only for a key its list holds, so that reading another row's argument
// does not build. Built over the run of its row by the row's body
// (`arg_body`); a step of that body takes the same type (`RunOf`).
//
// One thread at a time, like the run it borrows.
template <ArgKey... Keys>
class ArgRun {
 public:
  explicit ArgRun(const CommandRun& run) : run_(run) {}

  // The key `Key`, one of `Keys`.
  template <ArgKey Key>
  static constexpr std::string_view key() {
    static_assert(((Key.view() == Keys.view()) || ...), "the body's row reads no argument under this key");
    return Key.view();
  }

  // The run, wherever a step reads the call's other inputs.
  operator const CommandRun&() const { return run_; }  // NOLINT(google-explicit-constructor)
  const std::string& command() const { return run_.command(); }
  const platform::InvokeMessage& call() const { return run_.call(); }

 private:
  const CommandRun& run_;
};

// One asynchronous call from its first run to its one answer. Thread-safe:
// its steps run one after another on worker threads, the blocking work on the
// blocking pool, and the answer is taken exactly once.
class CommandTask : public std::enable_shared_from_this<CommandTask> {
 public:
  enum class State { kNotStarted, kWaiting, kDone };

  // The task carries `call`, which `run` borrows.
  CommandTask(CommandRun run, CarriedCall call, platform::InvokeResolver resolver, platform::Runtime& runtime);
  // The first run, on a worker thread.
  void run() noexcept;

 private:
  void resume(platform::Joined<CommandResult> joined,
              platform::OnceFunction<CommandResult(CommandResult)> finish) noexcept;
  void answer(platform::InvokeAnswer answer) noexcept;
  void answer_failure() noexcept;

  CarriedCall call_;
  CommandRun run_;
  platform::InvokeResolver resolver_;
  platform::Runtime& runtime_;
  std::atomic<State> state_{State::kNotStarted};
};

// Runs a synchronous command on the calling thread and answers its call at
// once: the body's answer, or the run's failure answer when the body throws,
// as a task answers a body or blocking work that fails abnormally. A body
// that leaves work to run is a broken invariant (the fatal road).
void run_sync_command(const CommandRun& run, const platform::InvokeResolver& resolver);

// Starts the call's task on the shared run time (created on first use) and
// returns at once; nothing is read from the call here. The task carries
// `call` until its answer. The task's handle is not kept, so nothing waits
// for or cancels the command.
void spawn_command_task(CommandRun run, CarriedCall call, platform::InvokeResolver resolver);
// The same on a given run time.
void spawn_command_task(CommandRun run, CarriedCall call, platform::InvokeResolver resolver,
                        platform::Runtime& runtime);
// A run that reads no call.
inline void spawn_command_task(CommandRun run, platform::InvokeResolver resolver, platform::Runtime& runtime) {
  spawn_command_task(std::move(run), CarriedCall{}, std::move(resolver), runtime);
}

}  // namespace command
