#pragma once
// The one way this client starts programs: an exact file with exact argv and
// environment (no shell, no PATH search), chosen standard streams, and
// nothing else of the client's descriptors, signal state or process group.
//
// Children get every descriptor above 2 closed except `inherit`, default
// signal dispositions and an empty signal mask. An exec failure (missing
// program, not executable) is a spawn failure reported through a
// close-on-exec report pipe, never an exit status. A child is started
// without copying the client (vfork): until its exec it shares the client's
// memory and makes only raw system calls on data prepared before the start.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// Move-only owner of one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ExitStatus {
  bool exited = false;  // ended through exit; otherwise killed by `signal`
  int code = -1;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

struct SpawnOptions {
  std::filesystem::path program;  // run exactly this file: no shell, no PATH search
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=value" entries; the child gets exactly these
  std::optional<std::filesystem::path> cwd;
  // kInherit: the child shares the client's own stream (/dev/null when the
  // client has none open).
  enum class Input { kNull, kPipe, kInherit } input = Input::kNull;
  enum class Output { kNull, kPipe, kInherit } output = Output::kPipe, error = Output::kPipe;
  std::vector<std::pair<int, int>> inherit;  // {fd in the parent, fd number in the child}, e.g. a lifeline at 3
  bool new_group = true;                     // the child leads a new process group
  // The child leads a new session, and with it a new process group (no
  // controlling terminal). Where the kernel shares the CPU out by session,
  // the child's share is then its own, not one split with everything else
  // of the parent's session.
  bool new_session = false;
};

struct SpawnFailure;

// A started child. Move-only; owns its pidfd and the parent's pipe ends.
// Not thread-safe: one owner at a time.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Not yet reaped: SIGKILL the group (or the child), then reap.
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 when the kernel offers no pidfd.
  int pidfd() const { return pidfd_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Has it ended? Nullopt while it runs. Neither waits nor reaps: a second
  // query sees the same. A query the kernel refuses (for example a child
  // that someone else reaped: ECHILD) is an error, "waitid failed: ...",
  // never "still running"; once reaped here, the kept status.
  base::Result<std::optional<ExitStatus>> poll_exit() const;
  // kill(-pgid) for a group leader, kill(pid) otherwise. False once reaped or
  // when the signal could not be sent.
  bool kill_group(int sig = SIGKILL);
  // `sig` to the child alone, through its pidfd where it has one. False once
  // reaped or when the signal could not be sent.
  bool signal(int sig);
  // Reaping waitpid(pid) (never waitpid(-1)). After the first call answers
  // the same status again.
  ExitStatus wait();
  // Waits up to `limit` for the end (poll on the pidfd), then reaps. Nullopt
  // at the limit, or when the end cannot be asked for.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

 private:
  friend base::Result<Child> spawn(const SpawnOptions& options, SpawnFailure* failure);
  void release_all();

  pid_t pid_ = -1;
  bool leader_ = false;
  bool reaped_ = false;
  ExitStatus status_;
  UniqueFd pidfd_, stdin_, stdout_, stderr_;
};

// Why a start failed, for callers that word their own message.
struct SpawnFailure {
  std::string step;  // "exec", "chdir", "fork", "pipe", ...
  int error = 0;     // errno of that step
};

// The error text names the failing step and errno, e.g.
// "exec failed: No such file or directory". `failure`, when given, receives
// the same facts.
base::Result<Child> spawn(const SpawnOptions& options, SpawnFailure* failure = nullptr);
// Double fork + setsid; returns once exec succeeded or failed (reported).
// Nothing is left to reap. The detached program's standard streams are
// /dev/null whatever the options say; `new_group` is implied by the new
// session.
base::Result<void> spawn_detached(const SpawnOptions& options, SpawnFailure* failure = nullptr);
// Creates a pipe with both ends close-on-exec: {read end, write end}.
base::Result<std::pair<UniqueFd, UniqueFd>> make_pipe();
// Tests only: true makes children skip close_range and close what
// /proc/self/fd lists instead, as on kernels without close_range.
void set_close_by_listing_for_testing(bool on);

// Ignores SIGPIPE process-wide (idempotent); called at start-up and by the
// tests that write to pipes.
void ignore_sigpipe();

}  // namespace platform
