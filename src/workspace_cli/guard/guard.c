/* morvane-guard: runs the connector inside a process group that cannot
 * outlive the client.
 *
 *   morvane-guard PROGRAM ARGV0 [ARG...]
 *
 * The client starts this program as the leader of a new process group, with
 * the connector's environment, working directory and standard streams, the
 * read end of a lifeline pipe at descriptor 3 (the client alone holds the
 * write end) and the write end of a report pipe at descriptor 4. The guard
 *   1. starts PROGRAM with ARGV0 and the ARGs in its own group, with
 *      descriptors 3 and 4 closed there;
 *   2. writes one report line to descriptor 4 and closes it:
 *      "started <pid>\n", or "failed <step> <errno>\n" when a step failed
 *      (step "exec": the connector program could not be started);
 *   3. drops its copies of the standard streams;
 *   4. waits until the lifeline reaches its end (the client closed it or
 *      ended, by whatever means) or the connector has exited;
 *   5. sends SIGKILL to its whole group, itself included.
 *
 * A process of the group that calls setsid() or setpgid() leaves the group
 * and escapes the kill.
 *
 * libc only; no allocation after the fork. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kLifelineFd = 3, kReportFd = 4 };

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

static void kill_group_and_end(void) {
  kill(0, SIGKILL);
  /* Not reached: the signal includes this process. */
  _exit(1);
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

/* Has the connector ended? Reaps it when it has. */
static int connector_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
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
  /* The group this guard kills is its own: it must lead it. */
  if (getpgrp() != getpid()) {
    report_failure("group", EPERM);
    return 125;
  }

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
    /* The connector: descriptors 3 and 4 and the exec pipe's read end go
     * away at exec (close-on-exec); the lifeline is closed at once. */
    close(kLifelineFd);
    close(exec_pipe[0]);
    execve(argv[1], argv + 2, environ);
    int error = errno;
    (void)write_all(exec_pipe[1], (const char*)&error, sizeof error);
    _exit(127);
  }
  close(exec_pipe[1]);

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (got != 0) {
    if (got != (ssize_t)sizeof exec_error) exec_error = got < 0 ? errno : EIO;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report_failure("exec", exec_error);
    kill_group_and_end();
  }

  /* Opened before the report, so that a failure can still be reported;
   * without pidfds the wait below polls. */
  int pidfd = open_pidfd(pid);

  char line[64];
  snprintf(line, sizeof line, "started %d\n", (int)pid);
  report(line);

  /* The standard streams belong to the connector alone: with them closed
   * here, its pipes end when the connector's group ends. */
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
    struct pollfd fds[2];
    nfds_t count = 1;
    fds[0].fd = kLifelineFd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    if (pidfd >= 0) {
      fds[1].fd = pidfd;
      fds[1].events = POLLIN;
      fds[1].revents = 0;
      count = 2;
    }
    int n = poll(fds, count, pidfd >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) {
      char byte;
      ssize_t r = read(kLifelineFd, &byte, 1);
      /* Only the end of the lifeline (or an error on it) ends the group;
       * the client never writes to it. */
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    if (connector_ended(pid)) break;
  }
  kill_group_and_end();
  return 1;
}
