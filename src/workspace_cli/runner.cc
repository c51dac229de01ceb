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
// wakes the run at once, since it ends the run.
void deliver(PipeSender& sender, std::shared_ptr<BusyGuard>& guard, PipeResult result) noexcept {
  try {
    if (std::holds_alternative<base::Error>(result.outcome)) {
      (void)sender.send(std::move(result));
    } else {
      (void)sender.post(std::move(result));
    }
  } catch (...) {
  }
  guard.reset();
  sender.release();
}

// The three pipe-thread bodies: exactly one result each. Nothing escapes
// them.
void cli_stdout_reader(platform::UniqueFd pipe, PipeSender sender, std::shared_ptr<BusyGuard> guard,
                       std::shared_ptr<CancelSignal> cancel) noexcept {
  PipeResult result;
  try {
    result = make_result(PipeStream::kStdout, read_pipe_limited(std::move(pipe), kMaxStdoutBytes, cancel->fd()));
  } catch (...) {
    result = error_result(PipeStream::kStdout, kOutputFailed);
  }
  deliver(sender, guard, std::move(result));
}

void cli_stdin_writer(platform::UniqueFd pipe, std::string input, PipeSender sender,
                      std::shared_ptr<BusyGuard> guard, std::shared_ptr<CancelSignal> cancel) noexcept {
  PipeResult result;
  try {
    base::Result<void> written = write_pipe_input(std::move(pipe), std::move(input), cancel->fd());
    result = written.ok() ? make_result(PipeStream::kStdin, std::string())
                          : error_result(PipeStream::kStdin, kInputFailed);
  } catch (...) {
    result = error_result(PipeStream::kStdin, kInputFailed);
  }
  deliver(sender, guard, std::move(result));
}

void cli_stderr_reader(platform::UniqueFd pipe, PipeSender sender, std::shared_ptr<BusyGuard> guard,
                       std::shared_ptr<CancelSignal> cancel) noexcept {
  PipeResult result;
  try {
    base::Result<std::string> read = read_pipe_limited(std::move(pipe), kMaxStderrBytes, cancel->fd());
    // Standard error is never kept: only whether it stayed within its limit.
    result = read.ok() ? make_result(PipeStream::kStderr, std::string()) : make_result(PipeStream::kStderr, read);
  } catch (...) {
    result = error_result(PipeStream::kStderr, kOutputFailed);
  }
  deliver(sender, guard, std::move(result));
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

base::Result<CliRunOutput> run_workspace_cli(CliCommand& command, std::shared_ptr<BusyGuard> guard,
                                             std::optional<std::string> input, const RunTiming& timing) {
  // A write to a pipe whose reader is gone must fail, not end the client.
  platform::ignore_sigpipe();
  if (input && input->size() > kMaxInputBytes) return base::err(kInputLimit);
  if (input) command.stdin_piped = true;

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

  base::Result<platform::Child> spawned = platform::spawn(options);
  if (!spawned.ok()) return base::err(kSpawnFailed);
  platform::Child child = std::move(spawned).value();
  platform::UniqueFd stdout_pipe = child.take_stdout();
  platform::UniqueFd stderr_pipe = child.take_stderr();
  platform::UniqueFd stdin_pipe = input ? child.take_stdin() : platform::UniqueFd();

  auto cancel = std::make_shared<CancelSignal>();
  std::optional<platform::Receiver<PipeResult>> receiver;
  // Every way out from here: the group is killed before the child is reaped,
  // then the pipe threads are told to stop, and their end (each releases its
  // guard share before its sender) is awaited for a short while. The
  // receiver goes with this frame, so a thread that sends later finds it
  // gone.
  const auto end_child = [&child, &cancel, &receiver, &timing]() {
    (void)child.kill_group(SIGKILL);
    (void)child.wait();
    // A thread that still holds its sender may still wait on its pipe.
    if (cancel->valid() && !(receiver && receiver->disconnected())) cancel->signal();
    if (!receiver) return;
    const Clock::time_point until = Clock::now() + timing.settle;
    while (!receiver->disconnected()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{receiver->wait_fd(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), timing.poll.count())) + 1);
      (void)receiver->try_take();
    }
  };
  const auto kill_path = [&end_child](const char* code) -> base::Result<CliRunOutput> {
    end_child();
    return base::err(code);
  };

  if (!cancel->valid()) return kill_path(kOutputFailed);
  auto channel = platform::make_channel<PipeResult>();
  if (!channel.ok()) return kill_path(kOutputFailed);
  PipeSender sender = std::move(channel->first);
  receiver.emplace(std::move(channel->second));

  try {
    std::thread(cli_stdout_reader, std::move(stdout_pipe), sender, guard, cancel).detach();
    if (input) {
      std::thread(cli_stdin_writer, std::move(stdin_pipe), std::move(*input), sender, guard, cancel).detach();
    }
    std::thread(cli_stderr_reader, std::move(stderr_pipe), std::move(sender), std::move(guard), cancel).detach();
  } catch (...) {
    return kill_path(kOutputFailed);
  }

  const auto deadline_clock = [&timing] { return timing.clock ? timing.clock() : Clock::now(); };
  const Clock::time_point deadline = deadline_clock() + timing.deadline;
  std::optional<std::string> stdout_bytes;
  bool stderr_done = false;
  bool stdin_done = !input.has_value();
  std::optional<platform::ExitStatus> exit;

  for (;;) {
    while (std::optional<PipeResult> message = receiver->try_take()) {
      if (const base::Error* error = std::get_if<base::Error>(&message->outcome)) {
        end_child();
        return base::Error{error->code};
      }
      std::string& bytes = std::get<std::string>(message->outcome);
      switch (message->stream) {
        case PipeStream::kStdout: stdout_bytes = std::move(bytes); break;
        case PipeStream::kStderr: stderr_done = true; break;
        case PipeStream::kStdin: stdin_done = true; break;
      }
    }
    if (!exit) {
      auto ended = child.poll_exit();
      if (!ended.ok()) return kill_path(kWaitFailed);
      exit = *ended;
    }
    if (stdout_bytes && stderr_done && stdin_done && exit) {
      end_child();
      CliRunOutput out;
      out.exit_ok = exit->success();
      out.stdout_bytes = std::move(*stdout_bytes);
      return out;
    }
    const Clock::time_point now = deadline_clock();
    if (now >= deadline) return kill_path(kTimeout);

    // Sleep until the next thing the run waits for, or the poll interval,
    // whichever comes first. While a pipe thread has not reported, that is
    // the channel, which wakes on an error and on the end of the last
    // thread; the child's end is watched only once every thread has
    // reported, since a run finishes on neither alone.
    pollfd fd{-1, POLLIN, 0};
    const bool threads_done = stdout_bytes && stderr_done && stdin_done;
    if (!threads_done && !receiver->disconnected()) fd.fd = receiver->wait_fd();
    if (threads_done && !exit) fd.fd = child.pidfd();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int wait_ms = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(timing.poll.count(), left.count())));
    if (::poll(&fd, fd.fd >= 0 ? 1 : 0, wait_ms) < 0 && errno != EINTR) return kill_path(kWaitFailed);
    if (fd.fd >= 0 && fd.fd == child.pidfd() && (fd.revents & POLLNVAL) != 0) return kill_path(kWaitFailed);
  }
}

}  // namespace workspace_cli
