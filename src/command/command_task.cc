/*
 * Takes a command from its body to its delivered answer. The body returns a `CommandFuture` that
 * holds a finished result, a shared result to wait for, or blocking work; `run_sync_command`
 * accepts only the first, while `CommandTask::run` handles all three. A `CommandResult` becomes
 * answer text only in `to_answer`, on the thread that is about to deliver it. Each ending of a
 * task passes through `CommandTask::answer`, where an atomic exchange lets just the first one
 * through.
 */
#include "command/command_task.h"

#include <exception>
#include <stdexcept>

#include "platform/fatal.h"

namespace command {
namespace {

// A value's text as the body, or its writer's failure as "JSON error: {}".
platform::InvokeAnswer text_answer(base::Result<std::string> body) {
  if (!body.ok()) return platform::InvokeAnswer::error_text("JSON error: " + body.error());
  return platform::InvokeAnswer::ok(std::move(body).value());
}

}  // namespace

CommandResult CommandResult::failure(std::string_view code) {
  return answer(platform::InvokeAnswer::error_text(code));
}

CommandResult CommandResult::answer(platform::InvokeAnswer answer) {
  CommandResult r;
  r.answer_ = std::move(answer);
  return r;
}

CommandResult CommandResult::nothing() { return answer(platform::InvokeAnswer::ok("null")); }

// Only stores the writer. It runs in `to_answer`, so whatever it throws surfaces there and not in
// the body.
CommandResult CommandResult::written(Writer writer) {
  CommandResult r;
  r.writer_ = std::move(writer);
  return r;
}

CommandResult CommandResult::text(base::Result<std::string> body) { return answer(text_answer(std::move(body))); }

CommandResult CommandResult::from(base::Result<void> result) {
  if (!result.ok()) return failure(result.error());
  return nothing();
}

// Callable on an rvalue only, because it moves the answer out or uses up the writer. A ready
// answer takes precedence, and an empty writer becomes an error text.
platform::InvokeAnswer CommandResult::to_answer() && {
  if (answer_) return std::move(*answer_);
  if (!writer_) return platform::InvokeAnswer::error_text("JSON error: no value writer");
  base::JsonWriter w;
  writer_(w);
  return text_answer(std::move(w).finish());
}

CommandFuture CommandFuture::ready(CommandResult result) {
  CommandFuture f;
  f.immediate.emplace(std::move(result));
  return f;
}

CommandFuture refuse(std::string_view text) { return CommandFuture::ready(CommandResult::failure(text)); }

// A null `result` leaves every field of the future empty, which a task treats as a future without
// work and answers with the failure answer.
CommandFuture CommandFuture::shared(std::shared_ptr<SharedCommandResult> result) {
  CommandFuture f;
  f.shared_result = std::move(result);
  return f;
}

void SharedCommandResult::on_complete(Waiter waiter) {
  std::optional<platform::InvokeAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The test and the registration share one lock, so a waiter is either in the list that
    // `complete` takes or sees `done_` and runs below. None falls between the two.
    if (!done_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    // Copied so that the waiter runs without the lock; one that called back into this object would
    // otherwise block on `mu_`.
    answer = answer_;
  }
  waiter(answer);
}

void SharedCommandResult::complete(std::optional<platform::InvokeAnswer> answer) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    answer_ = std::move(answer);
    waiters.swap(waiters_);
  }
  for (Waiter& w : waiters) {
    try {
      // Read without the lock: once `done_` is set, nothing writes `answer_` again. A waiter that
      // throws does not keep the others from running.
      w(answer_);
    } catch (...) {
    }
  }
}

CommandFuture CommandFuture::block(platform::OnceFunction<CommandResult()> work,
                                   platform::OnceFunction<CommandResult(CommandResult)> finish) {
  CommandFuture f;
  f.blocking = std::move(work);
  f.finish = std::move(finish);
  return f;
}

// The row is read only here: its name is copied and its failure answer is built up front, ready
// for when the body fails.
CommandRun::CommandRun(const CommandRow& row, CommandBody body, const CarriedCall* call)
    : CommandRun(std::string(row.name), std::move(body), row.abnormal_end.answer(), call) {}

CommandRun::CommandRun(std::string command, CommandBody body, platform::InvokeAnswer failure_answer,
                       const CarriedCall* call)
    : command_(std::move(command)), body_(std::move(body)), failure_answer_(std::move(failure_answer)), call_(call) {}

const platform::InvokeMessage& CommandRun::call() const {
  if (has_call()) return *call_->message;
  throw std::logic_error("command run without its message");
}

const config::AccessGrant& CommandRun::access() const {
  // Unlike `call()`, a run without a call does not throw here but gets an empty grant, shared by
  // all such runs.
  static const config::AccessGrant kNone;
  return call_ != nullptr ? call_->access : kNone;
}

CommandFuture CommandRun::start() const {
  // A row without a body passes a null function pointer, which makes an empty `std::function` and
  // ends here.
  if (!body_) throw std::logic_error("command without a body");
  return body_(*this);
}

CommandTask::CommandTask(CommandRun run, CarriedCall call, platform::InvokeResolver resolver,
                         platform::Runtime& runtime)
    : call_(std::move(call)), run_(std::move(run)), resolver_(std::move(resolver)), runtime_(runtime) {
  // Points the run at the task's own copy of the call, since the carrier it borrowed from before
  // may be gone by the time the task runs.
  run_.borrow(&call_);
}

void CommandTask::run() noexcept {
  try {
    CommandFuture future = run_.start();
    if (future.immediate) {
      answer(std::move(*future.immediate).to_answer());
      return;
    }
    if (future.shared_result) {
      // Stored before the waiter is registered, because the waiter may run at once, here or on
      // another thread. A later store would overwrite `kDone` and let a second answer through.
      state_.store(State::kWaiting);
      // Nothing holds a thread while the shared result is pending; its
      // completer answers this call.
      future.shared_result->on_complete(
          [self = shared_from_this()](const std::optional<platform::InvokeAnswer>& answer) {
            if (answer) {
              self->answer(*answer);
            } else {
              self->answer_failure();
            }
          });
      return;
    }
    if (!future.blocking) throw std::logic_error("command future without work");
    state_.store(State::kWaiting);
    // The task gives its worker back here; the continuation owns the task
    // until the blocking work has ended.
    runtime_.spawn_blocking(std::move(future.blocking),
                            [self = shared_from_this(), finish = std::move(future.finish)](
                                platform::Joined<CommandResult> joined) mutable {
                              self->resume(std::move(joined), std::move(finish));
                            });
  } catch (...) {
    answer_failure();
  }
}

void CommandTask::resume(platform::Joined<CommandResult> joined,
                         platform::OnceFunction<CommandResult(CommandResult)> finish) noexcept {
  try {
    // An abnormal end drops whatever the closure left; the command answers
    // its fixed failure.
    if (!joined.ok()) {
      answer_failure();
      return;
    }
    CommandResult result = std::move(*joined.value);
    // Destroys the emptied original now instead of keeping it through `finish` and the delivery.
    joined.value.reset();
    // `finish` also receives error results: a closure that returns `failure(...)` has still ended
    // normally.
    if (finish) result = finish(std::move(result));
    answer(std::move(result).to_answer());
  } catch (...) {
    answer_failure();
  }
}

void CommandTask::answer(platform::InvokeAnswer answer) noexcept {
  // Marked done before delivery: a responder that fails has still taken the
  // answer, and no second answer may follow.
  if (state_.exchange(State::kDone) == State::kDone) return;
  // The run lets go of its pointer before the call it points to is cleared. The message and access
  // entries are thus dropped before delivery, while the failure answer stays readable in the run.
  run_.release();
  call_ = {};
  // Moved into a local so that the resolver goes when this function ends, even if a continuation
  // still holds the task.
  platform::InvokeResolver resolver = std::move(resolver_);
  try {
    platform::invoke_return_result(resolver, std::move(answer));
  } catch (...) {
  }
}

void CommandTask::answer_failure() noexcept {
  try {
    // The failure answer is copied before `answer` is entered, and that copy may throw. An
    // exception leaving this noexcept function would end the process.
    answer(run_.failure_answer());
  } catch (...) {
  }
}

void run_sync_command(const CommandRun& run, const platform::InvokeResolver& resolver) {
  std::optional<platform::InvokeAnswer> answer;
  try {
    CommandFuture future = run.start();
    if (!future.immediate) platform::fatal_error("dispatch_command", "a synchronous command left work to run");
    // Made inside the try, so a writer that throws leaves `answer` empty and the failure answer is
    // delivered below.
    answer = std::move(*future.immediate).to_answer();
  } catch (...) {
    // The run's failure answer stands.
  }
  // The one delivery lies outside the try, so an exception from it reaches the caller and cannot
  // cause a second answer.
  platform::invoke_return_result(resolver, answer ? std::move(*answer) : run.failure_answer());
}

void spawn_command_task(CommandRun run, CarriedCall call, platform::InvokeResolver resolver) {
  spawn_command_task(std::move(run), std::move(call), std::move(resolver), platform::Runtime::shared());
}

void spawn_command_task(CommandRun run, CarriedCall call, platform::InvokeResolver resolver,
                        platform::Runtime& runtime) {
  // Must be owned by a `shared_ptr`, as `run` calls `shared_from_this`. The spawned closure holds
  // the first reference and the waiting continuations take their own. The task keeps `runtime` by
  // reference, so the run time must outlive it.
  auto task = std::make_shared<CommandTask>(std::move(run), std::move(call), std::move(resolver), runtime);
  runtime.spawn([task = std::move(task)] { task->run(); });
}

}  // namespace command
