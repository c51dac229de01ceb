#include "workspace_cli/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/channel.h"
#include "platform/child_io.h"

namespace workspace_cli {
namespace {

using Clock = std::chrono::steady_clock;

using platform::CancelSignal;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

using PipeSender = platform::Sender<PipeResult>;
using PipeHook = std::function<void(PipeStream)>;

PipeResult make_result(PipeStream stream, base::Result<std::string> outcome) {
  PipeResult r;
  r.stream = stream;
  if (outcome.ok()) {
    r.outcome = std::move(outcome).value();
  } else {
    r.outcome = std::move(outcome).take_error();
  }
  return r;
}

PipeResult error_result(PipeStream stream, const char* code) {
  PipeResult r;
  r.stream = stream;
  r.outcome = base::err(code);
  return r;
}

// A pipe thread's one result, then its guard share and its sender are
// released. A success is only posted: the run cannot finish before this
// thread's end, which the release of the last sender signals; an error
// wakes the run at once, since it ends the run. `reported` is the tests'
// hook (RunTiming::pipe_thread_reported).
void deliver(PipeSender& sender, std::shared_ptr<BusyGuard>& guard, PipeResult result,
             const PipeHook& reported) noexcept {
  const PipeStream stream = result.stream;
  try {
    if (std::holds_alternative<base::Error>(result.outcome)) {
      (void)sender.send(std::move(result));
    } else {
      (void)sender.post(std::move(result));
    }
    if (reported) reported(stream);
  } catch (...) {
  }
  guard.reset();
  sender.release();
}

// The three pipe-thread bodies: exactly one result each. Nothing escapes
// them.
void cli_stdout_reader(platform::UniqueFd pipe, PipeSender sender, std::shared_ptr<BusyGuard> guard,
                       std::shared_ptr<CancelSignal> cancel, PipeHook reported) noexcept {
  PipeResult result;
  try {
    result = make_result(PipeStream::kStdout, read_pipe_limited(std::move(pipe), kMaxStdoutBytes, cancel->fd()));
  } catch (...) {
    result = error_result(PipeStream::kStdout, kOutputFailed);
  }
  deliver(sender, guard, std::move(result), reported);
}

void cli_stdin_writer(platform::UniqueFd pipe, std::string input, PipeSender sender,
                      std::shared_ptr<BusyGuard> guard, std::shared_ptr<CancelSignal> cancel,
                      PipeHook reported) noexcept {
  PipeResult result;
  try {
    base::Result<void> written = write_pipe_input(std::move(pipe), std::move(input), cancel->fd());
    result = written.ok() ? make_result(PipeStream::kStdin, std::string())
                          : error_result(PipeStream::kStdin, kInputFailed);
  } catch (...) {
    result = error_result(PipeStream::kStdin, kInputFailed);
  }
  deliver(sender, guard, std::move(result), reported);
}

void cli_stderr_reader(platform::UniqueFd pipe, PipeSender sender, std::shared_ptr<BusyGuard> guard,
                       std::shared_ptr<CancelSignal> cancel, PipeHook reported) noexcept {
  PipeResult result;
  try {
    base::Result<std::string> read = read_pipe_limited(std::move(pipe), kMaxStderrBytes, cancel->fd());
    // Standard error is never kept: only whether it stayed within its limit.
    result = read.ok() ? make_result(PipeStream::kStderr, std::string()) : make_result(PipeStream::kStderr, read);
  } catch (...) {
    result = error_result(PipeStream::kStderr, kOutputFailed);
  }
  deliver(sender, guard, std::move(result), reported);
}

std::optional<std::string> client_system_root() {
  const char* value = std::getenv(kSystemRootVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

CliCommand workspace_cli_command(const std::filesystem::path& executable, const std::filesystem::path& config_dir,
                                 const std::optional<std::string>& system_root) {
  CliCommand c;
  c.program = executable;
  c.args = {"--config-dir", config_dir.string()};
  c.stdin_piped = false;
  if (executable.has_parent_path()) c.cwd = executable.parent_path();
  if (system_root) c.env.push_back(std::string(kSystemRootVariable) + "=" + *system_root);
  return c;
}

CliCommand workspace_cli_command(const std::filesystem::path& executable, const std::filesystem::path& config_dir) {
  return workspace_cli_command(executable, config_dir, client_system_root());
}

base::Result<std::string> read_pipe_limited(platform::UniqueFd pipe, std::size_t limit, int cancel) {
  if (!pipe || !set_nonblocking(pipe.get())) return base::err(kOutputFailed);
  platform::BoundedRead read;
  read.keep = limit;
  // A child's whole answer usually waits in the pipe at once: one read.
  read.chunk = platform::BoundedRead::kMaxChunk;
  switch (platform::read_to_end(pipe.get(), read, limit, cancel)) {
    case platform::ReadEnd::kEnd: return std::move(read.kept);
    case platform::ReadEnd::kOverLimit: return base::err(kOutputLimit);
    case platform::ReadEnd::kFailed: break;
  }
  return base::err(kOutputFailed);
}

base::Result<void> write_pipe_input(platform::UniqueFd pipe, std::string input, int cancel) {
  const std::string owned = std::move(input);
  if (!pipe || !set_nonblocking(pipe.get())) return base::err(kInputFailed);
  std::size_t offset = 0;
  while (offset < owned.size()) {
    const ssize_t n = ::write(pipe.get(), owned.data() + offset, owned.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return base::err(kInputFailed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::err(kInputFailed);
    if (platform::wait_ready(pipe.get(), POLLOUT, cancel) != platform::Ready::kReady) return base::err(kInputFailed);
  }
  return base::ok();
}

namespace {

// The spawn options of a CLI run: the program and its arguments, the
// command's environment and folder, output and error piped, input piped
// only when the command asks for it, and a process group of its own.
platform::SpawnOptions spawn_options_of(const CliCommand& command) {
  platform::SpawnOptions options;
  options.program = command.program;
  options.argv.reserve(command.args.size() + 1);
  options.argv.push_back(command.program.string());
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.envp = command.env;
  options.cwd = command.cwd;
  options.input = command.stdin_piped ? platform::SpawnOptions::Input::kPipe : platform::SpawnOptions::Input::kNull;
  options.output = platform::SpawnOptions::Output::kPipe;
  options.error = platform::SpawnOptions::Output::kPipe;
  options.new_group = true;
  return options;
}

// One spawned CLI run: its child, the pipe threads and the channel they
// report on. start() hands each pipe to its thread; await() takes the
// threads' reports and watches the child until the run is complete, fails
// or passes its deadline; end() is the one way out, whatever the others
// answered. One thread.
class PipeRun {
 public:
  PipeRun(platform::Child child, bool with_input, const RunTiming& timing)
      : child_(std::move(child)), timing_(timing), stdin_done_(!with_input) {
    stdout_pipe_ = child_.take_stdout();
    stderr_pipe_ = child_.take_stderr();
    if (with_input) stdin_pipe_ = child_.take_stdin();
  }

  // The channel, then one thread per pipe, each with a share of `guard`.
  // Error: "workspace_cli_output_failed" (no cancel signal, no channel, or
  // a thread that could not be started).
  base::Result<void> start(const std::shared_ptr<BusyGuard>& guard, std::optional<std::string> input) {
    if (!cancel_->valid()) return base::err(kOutputFailed);
    auto channel = platform::make_channel<PipeResult>();
    if (!channel.ok()) return base::err(kOutputFailed);
    PipeSender sender = std::move(channel->first);
    receiver_.emplace(std::move(channel->second));
    try {
      const PipeHook& reported = timing_.pipe_thread_reported;
      std::thread(cli_stdout_reader, std::move(stdout_pipe_), sender, guard, cancel_, reported).detach();
      if (input) {
        std::thread(cli_stdin_writer, std::move(stdin_pipe_), std::move(*input), sender, guard, cancel_, reported)
            .detach();
      }
      std::thread(cli_stderr_reader, std::move(stderr_pipe_), std::move(sender), guard, cancel_, reported).detach();
    } catch (...) {
      return base::err(kOutputFailed);
    }
    return base::ok();
  }

  // Until every pipe thread has reported and the child has ended, or the
  // deadline (from now) has passed: the output, or the first thread's error,
  // "workspace_cli_timeout", "workspace_cli_wait_failed".
  base::Result<CliRunOutput> await() {
    const Clock::time_point deadline = deadline_clock() + timing_.deadline;
    for (;;) {
      TRY_VOID(take_reports());
      if (!exit_) {
        auto ended = child_.poll_exit();
        if (!ended.ok()) return base::err(kWaitFailed);
        exit_ = *ended;
      }
      if (threads_done() && exit_) {
        CliRunOutput out;
        out.exit_ok = exit_->success();
        out.stdout_bytes = std::move(*stdout_bytes_);
        return out;
      }
      const Clock::time_point now = deadline_clock();
      if (now >= deadline) return base::err(kTimeout);
      TRY_VOID(wait_for_next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
  }

  // The group is killed before the child is reaped, then the pipe threads
  // are told to stop, and their end (each releases its guard share before
  // its sender) is awaited for a short while. The receiver goes with the
  // run, so a thread that sends later finds it gone.
  void end() {
    (void)child_.kill_group(SIGKILL);
    (void)child_.wait();
    // A thread that still holds its sender may still wait on its pipe.
    if (cancel_->valid() && !(receiver_ && receiver_->disconnected())) cancel_->signal();
    if (!receiver_) return;
    const Clock::time_point until = Clock::now() + timing_.settle;
    while (!receiver_->disconnected()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{receiver_->wait_fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), timing_.poll.count())) + 1);
      (void)receiver_->try_take();
    }
  }

 private:
  Clock::time_point deadline_clock() const { return timing_.clock ? timing_.clock() : Clock::now(); }

  bool threads_done() const { return stdout_bytes_ && stderr_done_ && stdin_done_; }

  // The reports that have arrived; the first error is the run's.
  base::Result<void> take_reports() {
    while (std::optional<PipeResult> message = receiver_->try_take()) {
      if (const base::Error* error = std::get_if<base::Error>(&message->outcome)) return base::Error{error->code};
      std::string& bytes = std::get<std::string>(message->outcome);
      switch (message->stream) {
        case PipeStream::kStdout: stdout_bytes_ = std::move(bytes); break;
        case PipeStream::kStderr: stderr_done_ = true; break;
        case PipeStream::kStdin: stdin_done_ = true; break;
      }
    }
    return base::ok();
  }

  // Sleeps until the next thing the run waits for, or the poll interval,
  // whichever comes first, at most `left`. While a pipe thread has not
  // reported, that is the channel, which wakes on an error and on the end
  // of the last thread; the child's end is watched only once every thread
  // has reported, since a run finishes on neither alone.
  base::Result<void> wait_for_next(std::chrono::milliseconds left) {
    pollfd fd{-1, POLLIN, 0};
    if (!threads_done() && !receiver_->disconnected()) fd.fd = receiver_->wait_fd();
    if (threads_done() && !exit_) fd.fd = child_.pidfd();
    const int wait_ms = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(timing_.poll.count(), left.count())));
    if (::poll(&fd, fd.fd >= 0 ? 1 : 0, wait_ms) < 0 && errno != EINTR) return base::err(kWaitFailed);
    if (fd.fd >= 0 && fd.fd == child_.pidfd() && (fd.revents & POLLNVAL) != 0) return base::err(kWaitFailed);
    return base::ok();
  }

  platform::Child child_;
  const RunTiming& timing_;
  platform::UniqueFd stdout_pipe_;
  platform::UniqueFd stderr_pipe_;
  platform::UniqueFd stdin_pipe_;
  std::shared_ptr<CancelSignal> cancel_ = std::make_shared<CancelSignal>();
  std::optional<platform::Receiver<PipeResult>> receiver_;
  std::optional<std::string> stdout_bytes_;
  bool stderr_done_ = false;
  bool stdin_done_;
  std::optional<platform::ExitStatus> exit_;
};

}  // namespace

base::Result<CliRunOutput> run_workspace_cli(CliCommand& command, std::shared_ptr<BusyGuard> guard,
                                             std::optional<std::string> input, const RunTiming& timing) {
  // A write to a pipe whose reader is gone must fail, not end the client.
  platform::ignore_sigpipe();
  if (input && input->size() > kMaxInputBytes) return base::err(kInputLimit);
  if (input) command.stdin_piped = true;

  base::Result<platform::Child> spawned = platform::spawn(spawn_options_of(command));
  if (!spawned.ok()) return base::err(kSpawnFailed);
  PipeRun run(std::move(spawned).value(), input.has_value(), timing);
  base::Result<void> started = run.start(guard, std::move(input));
  base::Result<CliRunOutput> out = started.ok() ? run.await() : std::move(started).take_error();
  // Every way out from a spawned child.
  run.end();
  return out;
}

}  // namespace workspace_cli
