/* The container's form of morvane-guard (see main.c): the connector's
 * session in a PID namespace of its own, whose init is a child of the
 * guard. */

#include "guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* The longest pause in the container's end between two looks at its init. */
enum { kRoundPauseMaxMs = 50 };

/* What the init starts from: the session, its end of the start socket,
 * the read end of the go-ahead pipe (one byte once its namespaces are
 * complete; its end without one: give up), a pidfd of the guard (-1:
 * none), and the guard's ends of the socket and the pipe, which the init
 * closes. */
struct InitStart {
  const struct Session* session;
  int sock;
  int go;
  int guard_pidfd;
  int guard_sock;
  int guard_go;
};

/* The init of the container, pid 1 there: it never returns. It waits for
 * the go-ahead before anything else, so that nothing runs in a namespace
 * whose maps are not written. `guard_pidfd` tells whether the guard ended
 * before the parent-death signal was set. */
static int run_init(void* arg) {
  const struct InitStart* start = arg;
  const struct Session* session = start->session;
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  close(start->guard_sock);
  close(start->guard_go);
  if (start->guard_pidfd >= 0) {
    struct pollfd p = {start->guard_pidfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) _exit(kNotStarted);
    close(start->guard_pidfd);
  }
  char go;
  ssize_t got;
  do {
    got = read(start->go, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) _exit(kNotStarted);
  close(start->go);
  close(kGuardLifelineFd);
  close(kGuardReportFd);
  close(session->sigfd);
  if (session->client_fd >= 0) close(session->client_fd);
  const int sock = start->sock;
  pid_t connector = fork();
  if (connector < 0) {
    (void)send_start(sock, errno);
    _exit(kNotStarted);
  }
  if (connector == 0) {
    /* It waits for the guard's go-ahead, so that the guard's pidfd is of
     * this process. */
    int ahead = 0;
    const int ready = send_start(sock, 0) == 0 && receive_start(sock, &ahead, NULL) == 1;
    exec_connector(session, sock, ready ? 0 : EIO);
  }
  (void)setpgid(connector, connector);
  close(sock);
  drop_standard_streams(1);
  /* SIGCHLD stays blocked: the waits below need no handler. Every orphan of
   * the namespace comes here; the connector's end ends the init, and with
   * it the namespace. The init has nothing else to hear (the guard's kill
   * and its own end come from outside), but the connector's end is looked
   * for by itself after every batch of orphans, whatever order the kernel
   * hands them in. */
  for (unsigned reaped = 0;; ++reaped) {
    int status = 0;
    pid_t ended = reaped % kReapBatch == kReapBatch - 1 ? waitpid(connector, &status, WNOHANG) : 0;
    if (ended == 0) ended = waitpid(-1, &status, 0);
    if (ended == connector) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    if (ended < 0 && errno == ECHILD) _exit(0);
  }
}

static int write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = write_all(fd, text, strlen(text));
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

/* Writes the maps of the user namespace of `init`: the user's own uid and
 * gid and nothing else (supplementary groups stay as they are and cannot
 * be dropped: setgroups is denied there). Answers 0, or the errno of the
 * refusal. */
static int write_maps(pid_t init) {
  char path[64], map[64];
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)geteuid(), (unsigned)geteuid());
  snprintf(path, sizeof path, "/proc/%d/uid_map", (int)init);
  if (write_file(path, map) != 0) return errno ? errno : EIO;
  snprintf(path, sizeof path, "/proc/%d/setgroups", (int)init);
  if (write_file(path, "deny\n") != 0 && errno != ENOENT) return errno ? errno : EIO;
  snprintf(map, sizeof map, "%u %u 1\n", (unsigned)getegid(), (unsigned)getegid());
  snprintf(path, sizeof path, "/proc/%d/gid_map", (int)init);
  if (write_file(path, map) != 0) return errno ? errno : EIO;
  return 0;
}

/* The init's stack: the init is a copy of the guard (no shared memory), so
 * the guard's own array serves. */
static char init_stack[256 * 1024] __attribute__((aligned(16)));

/* Starts the init in a PID namespace of its own, inside a user namespace
 * of its own only where the PID namespace alone is refused, whose maps are
 * then written from here. Answers its pid, or -1 with the refusal at
 * *refused and nothing left: the guard's own namespaces are never changed. */
static pid_t start_init(struct InitStart* start, struct Refusal* refused) {
  char* top = init_stack + sizeof init_stack;
  pid_t init = clone(run_init, top, CLONE_NEWPID | SIGCHLD, start);
  if (init < 0 && errno == EPERM) init = clone(run_init, top, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, start);
  else if (init >= 0) return init;
  if (init < 0) {
    *refused = (struct Refusal){GUARD_STEP_NAMESPACE, errno};
    return -1;
  }
  const int error = write_maps(init);
  if (error == 0) return init;
  kill_child(init);
  reap(init);
  *refused = (struct Refusal){GUARD_STEP_MAPS, error};
  return -1;
}

/* The guard's part of the container's start: starts the init, reads the
 * connector's start, reports it, and waits for the end; then kills the init
 * and awaits its end, which the kernel gives only once every process of the
 * namespace is gone. */
struct Refusal run_container(const struct Session* session) {
  int sockets[2], go[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) < 0) {
    return (struct Refusal){GUARD_STEP_SOCKET, errno};
  }
  const int on = 1;
  if (setsockopt(sockets[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    const struct Refusal refused = {GUARD_STEP_SOCKET, errno};
    close(sockets[0]);
    close(sockets[1]);
    return refused;
  }
  if (pipe2(go, O_CLOEXEC) < 0) {
    const struct Refusal refused = {GUARD_STEP_PIPE, errno};
    close(sockets[0]);
    close(sockets[1]);
    return refused;
  }
  struct InitStart start = {session, sockets[1], go[0], open_pidfd(getpid()), sockets[0], go[1]};
  struct Refusal refused = {NULL, 0};
  const pid_t init = start_init(&start, &refused);
  if (start.guard_pidfd >= 0) close(start.guard_pidfd);
  close(sockets[1]);
  close(go[0]);
  if (init < 0) {
    close(sockets[0]);
    close(go[1]);
    return refused;
  }
  const int init_fd = open_pidfd(init);
  const char ahead = 1;
  (void)write_all(go[1], &ahead, 1);
  close(go[1]);

  /* What the connector's process and the guard say on the start socket:
   * its pid, which the kernel hands over as the guard sees it (the
   * credentials of its first message); the guard's go-ahead once it holds a
   * pidfd of it, so that the pidfd names that process; and then, only when
   * the exec failed, its errno. */
  pid_t connector = -1;
  int connector_fd = -1;
  int exec_error = 0;
  int got = receive_start(sockets[0], &exec_error, &connector);
  if (got != 1) exec_error = EIO;
  if (got == 1 && exec_error == 0 && connector > 0) {
    connector_fd = open_pidfd(connector);
    got = send_start(sockets[0], 0) == 0 ? receive_start(sockets[0], &exec_error, NULL) : -1;
    if (got == -1) exec_error = EIO;
    if (got == 1 && exec_error == 0) exec_error = EIO;
  }
  close(sockets[0]);
  if (exec_error != 0 || connector <= 0) {
    kill_child(init);
    reap(init);
    report_failure(GUARD_STEP_EXEC, exec_error != 0 ? exec_error : EIO);
    _exit(kGuardStartFailed);
  }

  report_started(connector, GUARD_FORM_CONTAINER);
  drop_standard_streams(0);

  /* The connector's end is seen by its own pidfd too: a tracer that never
   * waits keeps it from the init. */
  const int watched[] = {init_fd, connector_fd};
  wait_for_end(session, init, watched, 2);

  const long long deadline = now_ms() + kEndLimitMs;
  (void)send_signal(init_fd, init, SIGKILL);
  for (;;) {
    pid_t reaped = waitpid(init, NULL, WNOHANG);
    if (reaped == init || (reaped < 0 && errno == ECHILD)) _exit(kGuardEnded);
    const long long left = deadline - now_ms();
    if (left <= 0) _exit(kGuardGaveUp);
    pause_for_child(session->sigfd, (int)min_ll(left, kRoundPauseMaxMs));
  }
}
