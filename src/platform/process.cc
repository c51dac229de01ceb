#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {
namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The steps a child reports through its report pipe.
enum Step : int { kStepSetsid = 1, kStepFork, kStepSetpgid, kStepDup, kStepClose, kStepChdir, kStepExec };

const char* step_name(int step) {
  switch (step) {
    case kStepSetsid: return "setsid";
    case kStepFork: return "fork";
    case kStepSetpgid: return "setpgid";
    case kStepDup: return "dup";
    case kStepClose: return "close";
    case kStepChdir: return "chdir";
    case kStepExec: return "exec";
    default: return "start";
  }
}

base::Error failed(SpawnFailure* failure, std::string step, int error) {
  std::string text = step + " failed: " + errno_text(error);
  if (failure != nullptr) *failure = SpawnFailure{std::move(step), error};
  return base::err(std::move(text));
}

int sys_pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

std::atomic<bool> g_close_by_listing{false};

int close_if_open(int fd) { return fd >= 0 ? ::close(fd) : 0; }

// Everything the child needs, prepared before the start: after it the child
// only reads this and makes raw system calls.
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  bool new_group = false;
  bool new_session = false;
  bool close_by_listing = false;
  // Sources for the standard streams and the inherited descriptors, in the
  // parent's numbering; their targets; and room for the child's moved copies.
  std::vector<int> sources;
  std::vector<int> targets;
  std::vector<int> moved;
  std::vector<int> kept_targets;  // targets above 2, sorted, unique
  int report_fd = -1;
  int highest_target = 2;
};

// The child shares the client's memory until its exec (vfork), so it makes
// raw system calls only: no libc wrapper that keeps state, takes a lock or
// is hooked by a sanitizer runtime, and no errno kept past the call that set
// it.
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long r = syscall(number, a, b, c, d);
  return r < 0 ? -errno : r;
}

[[noreturn]] void exit_child(int code) {
  for (;;) (void)syscall(SYS_exit_group, code);
}

[[noreturn]] void report_and_exit(int report_fd, int step, long negative_errno) {
  const int message[2] = {step, static_cast<int>(-negative_errno)};
  (void)raw(SYS_write, report_fd, reinterpret_cast<long>(message), sizeof message);
  exit_child(127);
}

// The kernel's own sigaction record, which the raw call takes.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr int kKernelSignals = 64;

// Every disposition back to its default (the realtime signals libc keeps
// for itself too, which its own calls refuse), then an empty mask.
void reset_signals() {
  KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, sizeof default_action.mask);
  }
  const unsigned long empty = 0;
  (void)raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, sizeof empty);
}

// Closes every descriptor of /proc/self/fd above 2 that is neither kept nor
// the report pipe, reading the folder with getdents64 into a stack buffer.
// Used where close_range is missing.
// Answers 0 or the failing call's negative errno.
long close_listed_descriptors(const ChildPlan& plan, int report_fd) {
  const long dir = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return dir;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = raw(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n < 0) {
      (void)raw(SYS_close, dir);
      return n;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (!number || fd <= 2 || fd == dir || fd == report_fd) continue;
      bool keep = false;
      for (int t : plan.kept_targets) keep = keep || t == fd;
      if (!keep) (void)raw(SYS_close, fd);
    }
  }
  (void)raw(SYS_close, dir);
  return 0;
}

bool close_range_between(unsigned first, unsigned last) {
  if (first > last) return true;
  return raw(SYS_close_range, first, last, 0) == 0;
}

// The child's side: from the start to the exec. Never returns.
[[noreturn]] void run_child(ChildPlan& plan) {
  const int report = plan.report_fd;
  long r;
  if (plan.new_session) {
    if ((r = raw(SYS_setsid)) < 0) report_and_exit(report, kStepSetsid, r);
  } else if (plan.new_group && (r = raw(SYS_setpgid, 0, 0)) < 0) {
    report_and_exit(report, kStepSetpgid, r);
  }
  reset_signals();

  // Every source first goes above every target, so that placing one cannot
  // overwrite another; the report pipe goes above them all.
  const int floor = plan.highest_target + 1;
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    r = raw(SYS_fcntl, plan.sources[i], F_DUPFD_CLOEXEC, floor);
    if (r < 0) report_and_exit(report, kStepDup, r);
    plan.moved[i] = static_cast<int>(r);
  }
  r = raw(SYS_fcntl, report, F_DUPFD_CLOEXEC, floor);
  if (r < 0) report_and_exit(report, kStepDup, r);
  const int report_fd = static_cast<int>(r);
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    // dup3 leaves the target without close-on-exec: it survives the exec.
    // The moved copy is above every target, so the two never coincide.
    if ((r = raw(SYS_dup3, plan.moved[i], plan.targets[i], 0)) < 0) report_and_exit(report_fd, kStepDup, r);
  }

  // Nothing above 2 stays but the kept targets and the report pipe (closed
  // by the exec itself).
  bool closed = !plan.close_by_listing;
  unsigned next = 3;
  for (int t : plan.kept_targets) {
    closed = closed && close_range_between(next, static_cast<unsigned>(t) - 1);
    next = static_cast<unsigned>(t) + 1;
  }
  closed = closed && close_range_between(next, static_cast<unsigned>(report_fd) - 1);
  closed = closed && close_range_between(static_cast<unsigned>(report_fd) + 1, ~0U);
  if (!closed && (r = close_listed_descriptors(plan, report_fd)) < 0) report_and_exit(report_fd, kStepClose, r);

  if (plan.cwd != nullptr && (r = raw(SYS_chdir, reinterpret_cast<long>(plan.cwd))) < 0) {
    report_and_exit(report_fd, kStepChdir, r);
  }
  r = raw(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv.data()),
          reinterpret_cast<long>(plan.envp.data()));
  report_and_exit(report_fd, kStepExec, r);
}

// The descriptors the parent opens for one start; closed on every way out.
struct ParentFds {
  UniqueFd null_fd;
  UniqueFd stdin_read, stdin_write;
  UniqueFd stdout_read, stdout_write;
  UniqueFd stderr_read, stderr_write;
  UniqueFd report_read, report_write;
};

base::Result<void> open_pipe(UniqueFd& read_end, UniqueFd& write_end, SpawnFailure* failure) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed(failure, "pipe", errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return base::ok();
}

// Builds the plan and opens the descriptors of one start.
base::Result<void> prepare(const SpawnOptions& options, bool detached, ParentFds& fds, ChildPlan& plan,
                           std::vector<std::string>& storage, SpawnFailure* failure) {
  if (options.argv.empty()) {
    if (failure != nullptr) *failure = SpawnFailure{"argv", EINVAL};
    return base::err("argv failed: argv[0] is missing");
  }
  for (const auto& [from, to] : options.inherit) {
    if (from < 0 || to <= 2) return failed(failure, "inherit", EBADF);
  }
  plan.path = options.program.c_str();
  for (const std::string& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (const std::string& e : options.envp) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  if (options.cwd) {
    storage.push_back(options.cwd->string());
    plan.cwd = storage.back().c_str();
  }
  plan.new_session = !detached && options.new_session;
  plan.new_group = !detached && (options.new_group || options.new_session);
  plan.close_by_listing = g_close_by_listing.load(std::memory_order_relaxed);

  fds.null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fds.null_fd) return failed(failure, "open /dev/null", errno);
  const bool pipe_in = !detached && options.input == SpawnOptions::Input::kPipe;
  const bool pipe_out = !detached && options.output == SpawnOptions::Output::kPipe;
  const bool pipe_err = !detached && options.error == SpawnOptions::Output::kPipe;
  if (pipe_in) TRY_VOID(open_pipe(fds.stdin_read, fds.stdin_write, failure));
  if (pipe_out) TRY_VOID(open_pipe(fds.stdout_read, fds.stdout_write, failure));
  if (pipe_err) TRY_VOID(open_pipe(fds.stderr_read, fds.stderr_write, failure));
  TRY_VOID(open_pipe(fds.report_read, fds.report_write, failure));

  const int null_fd = fds.null_fd.get();
  auto own_stream = [&](int fd, bool inherit) { return inherit && fcntl(fd, F_GETFD) >= 0 ? fd : null_fd; };
  plan.sources = {
      pipe_in ? fds.stdin_read.get() : own_stream(0, !detached && options.input == SpawnOptions::Input::kInherit),
      pipe_out ? fds.stdout_write.get() : own_stream(1, !detached && options.output == SpawnOptions::Output::kInherit),
      pipe_err ? fds.stderr_write.get() : own_stream(2, !detached && options.error == SpawnOptions::Output::kInherit)};
  plan.targets = {0, 1, 2};
  for (const auto& [from, to] : options.inherit) {
    plan.sources.push_back(from);
    plan.targets.push_back(to);
    plan.kept_targets.push_back(to);
  }
  std::sort(plan.kept_targets.begin(), plan.kept_targets.end());
  plan.kept_targets.erase(std::unique(plan.kept_targets.begin(), plan.kept_targets.end()), plan.kept_targets.end());
  if (!plan.kept_targets.empty()) plan.highest_target = plan.kept_targets.back();
  plan.moved.assign(plan.sources.size(), -1);
  plan.report_fd = fds.report_write.get();
  return base::ok();
}

// Blocks every signal of the calling thread for the start, so that no
// handler of the client runs in the child before it resets them.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Reads the child's report: true when the exec succeeded (end of file).
base::Result<void> read_report(UniqueFd& report_read, SpawnFailure* failure) {
  int message[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(failure, "report read", errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  report_read.reset();
  if (got == 0) return base::ok();
  if (got != sizeof message) return failed(failure, "start", EPROTO);
  return failed(failure, step_name(message[0]), message[1]);
}

pid_t wait_pid(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) (void)close_if_open(fd_);
  fd_ = fd;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      leader_(other.leader_),
      reaped_(other.reaped_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release_all();
  pid_ = other.pid_;
  leader_ = other.leader_;
  reaped_ = other.reaped_;
  status_ = other.status_;
  pidfd_ = std::move(other.pidfd_);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  other.pid_ = -1;
  return *this;
}

Child::~Child() { release_all(); }

void Child::release_all() {
  if (pid_ > 0 && !reaped_) {
    kill_group(SIGKILL);
    if (leader_) ::kill(pid_, SIGKILL);
    (void)wait();
  }
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

base::Result<std::optional<ExitStatus>> Child::poll_exit() const {
  if (pid_ <= 0) return std::optional<ExitStatus>();
  if (reaped_) return std::optional<ExitStatus>(status_);
  siginfo_t info{};
  int r;
  do {
    r = pidfd_ ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                        WEXITED | WNOHANG | WNOWAIT)
               : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::err("waitid failed: " + errno_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return std::optional<ExitStatus>(s);
}

bool Child::kill_group(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(leader_ ? -pid_ : pid_, sig) == 0;
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
#ifdef SYS_pidfd_send_signal
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
#endif
  return ::kill(pid_, sig) == 0;
}

ExitStatus Child::wait() {
  if (pid_ <= 0) return status_;
  if (reaped_) return status_;
  int status = 0;
  if (wait_pid(pid_, &status) == pid_) status_ = decode_wait_status(status);
  // Reaped, or not ours to reap (ECHILD): either way it is never waited for
  // again.
  reaped_ = true;
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = poll_exit();
    if (!ended.ok()) return std::nullopt;
    if (*ended) return wait();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int timeout = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
      const int r = poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

base::Result<Child> spawn(const SpawnOptions& options, SpawnFailure* failure) {
  ParentFds fds;
  ChildPlan plan;
  std::vector<std::string> storage;
  storage.reserve(1);
  TRY_VOID(prepare(options, false, fds, plan, storage, failure));

  // The child borrows the client's memory and this thread's stack until its
  // exec, so nothing of the client is copied; this thread waits meanwhile.
  // By the time vfork returns the child has its group and has run its
  // program or reported why not.
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = vfork();
    if (pid == 0) run_child(plan);
  }
  if (pid < 0) return failed(failure, "fork", errno);

  Child child;
  child.pid_ = pid;
  child.leader_ = plan.new_group;
  child.pidfd_.reset(sys_pidfd_open(pid));
  fds.report_write.reset();
  fds.stdin_read.reset();
  fds.stdout_write.reset();
  fds.stderr_write.reset();
  auto report = read_report(fds.report_read, failure);
  if (!report) {
    // A child that reported ends at once; one whose report could not be
    // read is ended here. Either way it is reaped before the answer.
    ::kill(pid, SIGKILL);
    child.wait();
    return std::move(report).take_error();
  }
  child.stdin_ = std::move(fds.stdin_write);
  child.stdout_ = std::move(fds.stdout_read);
  child.stderr_ = std::move(fds.stderr_read);
  return child;
}

base::Result<void> spawn_detached(const SpawnOptions& options, SpawnFailure* failure) {
  ParentFds fds;
  ChildPlan plan;
  std::vector<std::string> storage;
  storage.reserve(1);
  TRY_VOID(prepare(options, true, fds, plan, storage, failure));

  // Copies of the client, unlike spawn's start: a vfork inside a vfork child
  // would overwrite the one return address that sanitizer runtimes keep per
  // thread for vfork. Detached starts are rare.
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = fork();
    if (pid == 0) {
      if (setsid() < 0) report_and_exit(plan.report_fd, kStepSetsid, -errno);
      const pid_t grandchild = fork();
      if (grandchild < 0) report_and_exit(plan.report_fd, kStepFork, -errno);
      if (grandchild > 0) exit_child(0);
      run_child(plan);
    }
  }
  if (pid < 0) return failed(failure, "fork", errno);
  fds.report_write.reset();
  int status = 0;
  (void)wait_pid(pid, &status);
  return read_report(fds.report_read, failure);
}

base::Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed(nullptr, "pipe", errno);
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void set_close_by_listing_for_testing(bool on) { g_close_by_listing.store(on, std::memory_order_relaxed); }

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
