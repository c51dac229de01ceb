/* morvane-guard: runs the connector so that nothing it starts outlives the
 * client.
 *
 *   morvane-guard PROGRAM ARGV0 [ARG...]
 *
 * The client starts this program as the leader of a new process group, with
 * the connector's environment, working directory and standard streams, the
 * read end of a lifeline pipe at descriptor 3 (the client alone holds the
 * write end) and the write end of a report pipe at descriptor 4. The guard,
 * in this order:
 *   - becomes a child subreaper: a descendant whose parent ends (a double
 *      fork, a daemon) becomes the guard's child, whatever group or session
 *      it moved to (setpgid, setsid), so that every process of the
 *      connector's session stays within reach;
 *   - starts PROGRAM with ARGV0 and the ARGs as the leader of a process
 *      group of its own, with descriptors 3 and 4 closed there (should the
 *      guard be killed, the connector gets SIGKILL);
 *   - writes one report line to descriptor 4 and closes it:
 *      "started <pid>\n", or "failed <step> <errno>\n" when a step failed
 *      (step "exec": the connector program could not be started);
 *   - drops its copies of the standard streams;
 *   - waits until the lifeline reaches its end (the client closed it to
 *      stop the connector, or ended, by whatever means) or the connector has
 *      exited, reaping the orphans that end meanwhile;
 *   - ends the session: SIGKILL to the connector's group, then, in rounds,
 *      to each of its own children left, whatever its state (found in its
 *      own /proc/self/task/<tid>/children, which hidepid does not hide;
 *      signalled through pidfds), reaping those the kernel reports exited,
 *      until it has no child left; then it exits with 0. After 3 s of
 *      rounds it exits with 1 all the same. SIGTERM, SIGINT and SIGHUP end
 *      the session in the same way.
 * The connector is reaped last, so that its pid, and with it the id of its
 * group, is not free for another process while the guard runs.
 *
 * libc only; single-threaded. */

#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kLifelineFd = 3, kReportFd = 4 };

/* The rounds of the end of the session: a process that does not die at
 * once (in an uninterruptible wait) is looked at again ever less often, up
 * to the longest pause; once the rounds have taken this long the guard exits
 * all the same. A round ends early when a child ends, so that a chain of
 * descendants, which reaches the guard one generation a round, is not held
 * up. */
enum { kRoundPauseMaxMs = 250, kEndLimitMs = 3000 };

static int write_all(int fd, const char* bytes, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    len -= (size_t)n;
  }
  return 0;
}

static void report(const char* text) {
  (void)write_all(kReportFd, text, strlen(text));
  close(kReportFd);
}

static void report_failure(const char* step, int error) {
  char line[96];
  snprintf(line, sizeof line, "failed %s %d\n", step, error);
  report(line);
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

static int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return (int)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

/* SIGKILL to one child of this guard. A child's pid stays its own until the
 * guard reaps it, so the pidfd names exactly that process; kill() is the
 * road on kernels without pidfds. */
static void kill_child(pid_t pid) {
  int fd = open_pidfd(pid);
  if (fd >= 0) {
#ifdef SYS_pidfd_send_signal
    if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0) == 0) {
      close(fd);
      return;
    }
#endif
    close(fd);
  }
  (void)kill(pid, SIGKILL);
}

/* Calls `each(pid, context)` for every child of this guard, as the kernel
 * lists them in /proc/self/task/<tid>/children: the guard's own entries,
 * which hidepid=2 does not hide, so that a child that is not dumpable or
 * runs a set-user-ID program is found as well. A child that arrives during
 * the look is found at the next. Answers 0, or -1 when the list cannot be
 * read. */
static int for_each_child(void (*each)(pid_t pid, void* context), void* context) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return -1;
  int result = 0;
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (!isdigit((unsigned char)task->d_name[0])) continue;
    char path[320];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = -1;
      continue;
    }
    /* "pid pid ... ": a number may straddle two reads. */
    long pid = -1;
    char text[512];
    ssize_t n;
    for (;;) {
      n = read(fd, text, sizeof text);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (isdigit((unsigned char)text[i])) {
          pid = (pid < 0 ? 0 : pid * 10) + (text[i] - '0');
        } else if (pid >= 0) {
          each((pid_t)pid, context);
          pid = -1;
        }
      }
    }
    if (n < 0) result = -1;
    if (pid >= 0) each((pid_t)pid, context);
    close(fd);
  }
  closedir(tasks);
  return result;
}

struct KillRound {
  pid_t connector;
  int running;
};

/* One child of this guard other than the connector: reaped when the kernel
 * reports it exited, sent SIGKILL otherwise, whatever its state. A thread
 * group whose leader has ended (state Z) runs on while another of its
 * threads does, is not reported exited, and the signal reaches all of its
 * threads. Nobody but the guard reaps its children, so the pid is the
 * child's until then. */
static void kill_or_reap(pid_t pid, void* context) {
  struct KillRound* round = context;
  if (pid == round->connector) return;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
  }
  if (info.si_pid == pid) return;
  kill_child(pid);
  ++round->running;
}

/* One look at this guard's children other than the connector; answers how
 * many were still running, or -1 when they cannot be listed. */
static int kill_and_reap_children(pid_t connector) {
  struct KillRound round = {connector, 0};
  if (for_each_child(kill_or_reap, &round) < 0) return -1;
  return round.running;
}

/* Reaps every ended child but the connector; answers 1 once the connector
 * has ended (it stays unreaped). */
static int reap_orphans(pid_t connector) {
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return 1; /* no child at all */
    }
    if (info.si_pid == 0) return 0;
    if (info.si_pid == connector) return 1;
    (void)waitpid(info.si_pid, NULL, WNOHANG);
  }
}

/* Reads what is pending on the signal descriptor; answers 1 when it held a
 * signal that asks the guard to end (SIGTERM, SIGINT, SIGHUP). */
static int drain_signals(int sigfd) {
  int end = 0;
  struct signalfd_siginfo info;
  while (read(sigfd, &info, sizeof info) == (ssize_t)sizeof info) {
    if (info.ssi_signo != SIGCHLD) end = 1;
  }
  return end;
}

/* Waits until a child ends or `ms` have passed. */
static void pause_for_child(int sigfd, int ms) {
  struct pollfd p = {sigfd, POLLIN, 0};
  (void)poll(&p, 1, ms);
  (void)drain_signals(sigfd);
}

/* Ends the connector's session and then this guard: 0 once no child is
 * left, 1 when some still run after the rounds' time (in an uninterruptible
 * wait, with SIGKILL pending, or beyond the user's reach). The connector is reaped last: until then its
 * pid, and with it the id of its group, is not free for another process. */
static void end_session(pid_t connector, int sigfd) {
  (void)kill(-connector, SIGKILL);
  (void)kill(connector, SIGKILL);
  struct timespec start;
  (void)clock_gettime(CLOCK_MONOTONIC, &start);
  int pause_ms = 1;
  for (;;) {
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent_ms =
        (long long)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent_ms >= kEndLimitMs) break;
    int running = kill_and_reap_children(connector);
    if (running < 0) break;
    if (running == 0) {
      if (connector > 0) {
        /* Its own children have come to the guard by the time it can be
         * reaped; the next look finds them. */
        pid_t reaped;
        while ((reaped = waitpid(connector, NULL, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (reaped == connector || (reaped < 0 && errno == ECHILD)) {
          connector = -1;
          continue;
        }
      } else if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD) {
        _exit(0);
      }
    }
    pause_for_child(sigfd, pause_ms);
    if (pause_ms < kRoundPauseMaxMs) pause_ms *= 2;
  }
  _exit(1);
}

int main(int argc, char** argv) {
  if (!is_open(kReportFd)) return 125;
  if (fcntl(kReportFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure("report", errno);
    return 125;
  }
  if (!is_open(kLifelineFd)) {
    report_failure("lifeline", EBADF);
    return 125;
  }
  if (fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure("lifeline", errno);
    return 125;
  }
  if (argc < 3) {
    report_failure("arguments", EINVAL);
    return 125;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    report_failure("subreaper", errno);
    return 125;
  }
  /* The end of the session finds the guard's children in /proc. */
  {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      report_failure("proc", errno);
      return 125;
    }
    close(fd);
  }

  /* These signals are read from a descriptor: SIGCHLD, and those that ask
   * the guard to end, which end the session as the lifeline's end does. The
   * connector gets the mask back. */
  sigset_t handled, saved;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &handled, &saved) < 0) {
    report_failure("signals", errno);
    return 125;
  }
  int sigfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) {
    report_failure("signals", errno);
    return 125;
  }
  const pid_t guard = getpid();

  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) < 0) {
    report_failure("pipe", errno);
    return 125;
  }

  pid_t pid = fork();
  if (pid < 0) {
    report_failure("fork", errno);
    return 125;
  }
  if (pid == 0) {
    /* The connector leads a group of its own (the guard sets it too, so it
     * holds whichever runs first). Descriptors 3 and 4, the exec pipe's
     * read end and the SIGCHLD descriptor go away at exec (close-on-exec);
     * the lifeline is closed at once. */
    (void)setpgid(0, 0);
    /* Should the guard itself be killed, the connector goes with it. */
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != guard) _exit(127);
    (void)sigprocmask(SIG_SETMASK, &saved, NULL);
    close(kLifelineFd);
    close(exec_pipe[0]);
    execve(argv[1], argv + 2, environ);
    int error = errno;
    (void)write_all(exec_pipe[1], (const char*)&error, sizeof error);
    _exit(127);
  }
  (void)setpgid(pid, pid);
  close(exec_pipe[1]);

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (got != 0) {
    if (got != (ssize_t)sizeof exec_error) exec_error = got < 0 ? errno : EIO;
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    report_failure("exec", exec_error);
    return 125;
  }

  /* Opened before the report, so that a failure can still be reported;
   * without pidfds the wait below polls. */
  int pidfd = open_pidfd(pid);

  char line[64];
  snprintf(line, sizeof line, "started %d\n", (int)pid);
  report(line);

  /* The standard streams belong to the connector alone: with them closed
   * here, its pipes end when its session ends. */
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  } else {
    close(1);
    close(2);
  }

  for (;;) {
    struct pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = (struct pollfd){kLifelineFd, POLLIN, 0};
    fds[count++] = (struct pollfd){sigfd, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = (struct pollfd){pidfd, POLLIN, 0};
    int n = poll(fds, count, pidfd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) {
      char byte;
      ssize_t r = read(kLifelineFd, &byte, 1);
      /* Only the end of the lifeline (or an error on it) ends the session;
       * the client never writes to it. */
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    if (drain_signals(sigfd)) break;
    if (reap_orphans(pid)) break;
  }
  end_session(pid, sigfd);
  return 1;
}
