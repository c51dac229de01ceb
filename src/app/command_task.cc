/*
 * Carries one asynchronous command from its call to a single answer. make_command_run joins a body
 * with its fixed failure answer and the inputs it needs, and spawn_command_task puts that run into
 * a shared task on the runtime. The task either answers at once or hands blocking work to the
 * runtime and picks up again in resume. Results and failures alike end in CommandTask::answer,
 * where the exchange on the shared state lets only the first one through.
 */
#include "app/command_task.h"

#include <array>
#include <exception>
#include <stdexcept>

#include "app/replies.h"
#include "config/command_names.h"

namespace app {
namespace {

struct AsyncCommand {
  std::string_view name;
  // The code answered when the command's task fails; empty for
  // local_sandbox_status, which answers that nothing is available instead.
  std::string_view failure_code;
  bool reads_inputs;
};

constexpr std::array<AsyncCommand, 16> kAsyncCommands{{
    {"workspace_cli_status", "workspace_cli_status_failed", true},
    {"workspace_cli_init", "workspace_cli_init_failed", true},
    {"workspace_cli_link", "workspace_cli_link_failed", true},
    {"workspace_cli_unlink", "workspace_cli_unlink_failed", true},
    {"workspace_cli_import", "workspace_cli_import_failed", true},
    {"workspace_cli_configure", "workspace_cli_configure_failed", true},
    {"workspace_cli_allow", "workspace_cli_allow_failed", true},
    {"workspace_cli_approvals", "workspace_cli_approvals_unavailable", true},
    {"workspace_cli_review_approval", "workspace_cli_approval_failed", true},
    {"workspace_cli_connector_start", "workspace_cli_spawn_failed", true},
    {"workspace_cli_connector_stop", "workspace_cli_stop_failed", true},
    {"local_sandbox_prepare", "prepare_failed", false},
    {"local_sandbox_start", "start_failed", true},
    {"local_sandbox_stop", "stop_failed", true},
    {"local_sandbox_turn", "turn_failed", true},
    {"local_sandbox_status", "", false},
}};

constexpr std::string_view kNothingAvailable = R"({"docker":false,"images":false,"running":false})";

constexpr const AsyncCommand* find_async(std::string_view name) {
  for (const auto& c : kAsyncCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The table above holds exactly the asynchronous commands of the command list.
constexpr bool matches_command_list() {
  // Finding each listed command shows that none is missing from the table; comparing the counts
  // then shows that the table has no extra row. With 15 listed and found against 16 rows, the
  // check fails.
  std::size_t async = 0;
  for (const auto& c : config::kOwnCommands) {
    if (c.mode != config::CommandMode::kAsync) continue;
    ++async;
    if (find_async(c.name) == nullptr) return false;
  }
  return async == kAsyncCommands.size();
}
static_assert(matches_command_list());

struct BodyEntry {
  std::string_view name;
  CommandBody body;
};

// The bodies of the asynchronous commands, by name. A command without a body
// is not handled by the dispatch.
const std::vector<BodyEntry>& command_bodies() {
  static const std::vector<BodyEntry> bodies;
  return bodies;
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

// The writer is only stored here and runs later, in to_answer, so whatever it captures must still
// be valid by then.
CommandResult CommandResult::written(Writer writer) {
  CommandResult r;
  r.writer_ = std::move(writer);
  return r;
}

CommandResult CommandResult::from(base::Result<void> result) {
  if (!result.ok()) return failure(result.error());
  return nothing();
}

// Consumes the result. A ready answer takes precedence over a writer, and an exception from the
// writer passes through to the task, which turns it into the command's failure answer.
platform::InvokeAnswer CommandResult::to_answer() && {
  if (answer_) return std::move(*answer_);
  if (!writer_) return platform::InvokeAnswer::error_text("JSON error: no value writer");
  base::JsonWriter w;
  writer_(w);
  return answer_from_body(std::move(w).finish());
}

CommandFuture CommandFuture::ready(CommandResult result) {
  CommandFuture f;
  f.immediate.emplace(std::move(result));
  return f;
}

// `work` runs as the runtime's blocking work; `finish` is applied to its result afterwards, in
// CommandTask::resume, and may be empty, in which case the result is answered as it stands.
CommandFuture CommandFuture::block(platform::OnceFunction<CommandResult()> work,
                                   platform::OnceFunction<CommandResult(CommandResult)> finish) {
  CommandFuture f;
  f.blocking = std::move(work);
  f.finish = std::move(finish);
  return f;
}

// An empty code selects a successful answer, not an error: workspace_cli_link gives the error text
// workspace_cli_link_failed, while local_sandbox_status gives an ok answer with its three flags
// false. Unknown names give nullopt.
std::optional<platform::InvokeAnswer> command_failure_answer(std::string_view command) {
  const AsyncCommand* c = find_async(command);
  if (c == nullptr) return std::nullopt;
  if (c->failure_code.empty()) return platform::InvokeAnswer::ok(std::string(kNothingAvailable));
  return platform::InvokeAnswer::error_text(c->failure_code);
}

bool command_reads_inputs(std::string_view command) {
  const AsyncCommand* c = find_async(command);
  return c != nullptr && c->reads_inputs;
}

const CommandBody* find_command_body(std::string_view command) {
  for (const auto& entry : command_bodies()) {
    if (entry.name == command) return &entry.body;
  }
  return nullptr;
}

CommandRun::CommandRun(std::string command, CommandBody body, platform::InvokeAnswer failure_answer,
                       std::optional<platform::InvokeMessage> message,
                       std::optional<std::vector<config::CommandAccessEntry>> access)
    : command_(std::move(command)),
      body_(std::move(body)),
      failure_answer_(std::move(failure_answer)),
      message_(std::move(message)),
      access_(std::move(access)) {}

// The body receives a reference to this run, which lives inside the task, so it may use the inputs
// only until the task answers and calls release. The exception for an empty body is caught in
// CommandTask::run and becomes the failure answer.
CommandFuture CommandRun::start() const {
  if (!body_) throw std::logic_error("command without a body");
  return body_(*this);
}

// Drops only the inputs. The name and the failure answer stay, since answer_failure may still read
// the latter after a first answer was given.
void CommandRun::release() noexcept {
  message_.reset();
  access_.reset();
}

std::optional<CommandRun> make_command_run(platform::InvokeMessage message,
                                           std::optional<std::vector<config::CommandAccessEntry>> access) {
  const CommandBody* body = find_command_body(message.command);
  auto failure = command_failure_answer(message.command);
  if (body == nullptr || !failure) return std::nullopt;
  // Copied out before the message is moved below; reading it inside the same call would depend on
  // the order in which the arguments are evaluated.
  std::string command = message.command;
  // The message and the access entries are not passed on here, so they are destroyed when this
  // function returns and do not live as long as the task.
  if (!command_reads_inputs(command)) {
    return CommandRun(std::move(command), *body, std::move(*failure));
  }
  return CommandRun(std::move(command), *body, std::move(*failure), std::move(message), std::move(access));
}

CommandTask::CommandTask(CommandRun run, platform::InvokeResolver resolver, platform::Runtime& runtime)
    : run_(std::move(run)), resolver_(std::move(resolver)), runtime_(runtime) {}

void CommandTask::run() noexcept {
  try {
    CommandFuture future = run_.start();
    // An immediate result wins: if the future also holds blocking work, that work is never
    // started.
    if (future.immediate) {
      answer(std::move(*future.immediate).to_answer());
      return;
    }
    if (!future.blocking) throw std::logic_error("command future without work");
    // Must come before the spawn. The continuation may finish on another thread before
    // spawn_blocking returns, and a later store would overwrite kDone and let a second answer
    // through.
    state_.store(State::kWaiting);
    // The task gives its worker back here; the continuation owns the task
    // until the blocking work has ended.
    runtime_.spawn_blocking(std::move(future.blocking),
                            [self = shared_from_this(), finish = std::move(future.finish)](
                                platform::Joined<CommandResult> joined) mutable {
                              self->resume(std::move(joined), std::move(finish));
                            });
  } catch (...) {
    // Also covers a spawn that throws: the state is then kWaiting, and only kDone holds an answer
    // back.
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
    // Destroys the emptied result, so nothing of it is left in `joined` while `finish` runs.
    joined.value.reset();
    if (finish) result = finish(std::move(result));
    answer(std::move(result).to_answer());
  } catch (...) {
    // Reached when `finish` or the value writer throws, in both cases before anything was
    // answered.
    answer_failure();
  }
}

void CommandTask::answer(platform::InvokeAnswer answer) noexcept {
  // Marked done before delivery: a responder that fails has still taken the
  // answer, and no second answer may follow.
  if (state_.exchange(State::kDone) == State::kDone) return;
  // Past the exchange only one caller remains, so the run and the resolver can be changed without
  // a lock. The inputs are freed before delivery, even if something still holds the task.
  run_.release();
  platform::InvokeResolver resolver = std::move(resolver_);
  try {
    platform::invoke_return_result(resolver, std::move(answer));
  } catch (...) {
  }
}

void CommandTask::answer_failure() noexcept {
  try {
    // The argument is prepared in this function, outside the try block in answer, so an exception
    // from it has to be caught here or it would end the process.
    answer(run_.failure_answer());
  } catch (...) {
  }
}

void spawn_command_task(CommandRun run, platform::InvokeResolver resolver) {
  spawn_command_task(std::move(run), std::move(resolver), platform::Runtime::shared());
}

void spawn_command_task(CommandRun run, platform::InvokeResolver resolver, platform::Runtime& runtime) {
  // The task must be owned by a shared_ptr because run calls shared_from_this. The lambda below
  // owns it until run returns; with blocking work, the continuation holds it from then on.
  auto task = std::make_shared<CommandTask>(std::move(run), std::move(resolver), runtime);
  runtime.spawn([task = std::move(task)] { task->run(); });
}

}  // namespace app
