/* morvane-guard: runs the connector so that nothing it starts outlives the
 * client.
 *
 *   morvane-guard [--tree] PROGRAM ARGV0 [ARG...]
 *
 * The client starts this program as its own child and the leader of a new
 * session (and so of a new process group), with the connector's environment,
 * working directory and standard streams, the read end of a lifeline pipe at
 * descriptor 3 (the client alone holds the write end) and the write end of a
 * report pipe at descriptor 4 (protocol.h: the descriptors, the report's
 * words and the exit codes the client reads). At its start the guard takes a
 * pidfd of its parent, checked to be the process that started it, so that it
 * sees the client's end itself: a lifeline that someone else opened again
 * for writing (through /proc/<guard>/fd/3) changes nothing.
 *
 * The connector's session runs in a container that the kernel ends as one
 * (container.c): a PID namespace of its own, made by the guard alone (root,
 * or a process with CAP_SYS_ADMIN) or inside a new user namespace that maps
 * the user's own uid and gid to themselves (an ordinary user, where the
 * machine lets one make a user namespace). Its first process, pid 1 there,
 * is a small init of ours, a child of the guard that never runs other code:
 * it starts PROGRAM with ARGV0 and the ARGs as the leader of a process
 * group of its own, reaps every orphan of the namespace, and exits when the
 * connector has exited. The namespaces are made by that child, and its maps
 * written from here before it does anything, so that a refusal at any step
 * leaves the guard as it was. The end of the init ends every process of the
 * namespace, whatever its session, group, depth, state or visibility, and
 * no process can leave a PID namespace. The init dies with the guard
 * (parent-death signal), so a guard killed from outside takes the session
 * with it.
 *
 * Where the machine refuses the namespace (or with --tree, which only tests
 * give), the guard instead becomes a child subreaper, starts the connector
 * as its own child, and at the end walks the whole tree of its descendants
 * (tree.c), stopping each with SIGSTOP so that none can fork again, walking
 * again until no new process appears, and then kills them all and reaps. A
 * start where neither works reports "failed isolation <errno>".
 *
 * In both forms the guard (session.c holds what they share):
 *   - writes one report line to descriptor 4 and closes it:
 *      "started <pid> <form>" (the connector's pid as the client sees it,
 *      and the form that runs the session: "container", "tree asked", or
 *      "tree <step> <errno>" naming the container's refusal), once the
 *      connector's exec succeeded, or "failed <step> <errno>" when a step
 *      failed (step "exec": the connector program could not be started);
 *      a connector's process that ends before its exec always says why
 *      first;
 *   - drops its copies of the standard streams;
 *   - waits until the lifeline reaches its end (the client closed it to
 *      stop the connector, or ended), the client has ended (its pidfd), or
 *      the connector has exited (its own pidfd: a tracer that never waits
 *      hides its end from its parent, not from a pidfd); SIGTERM, SIGINT
 *      and SIGHUP count as the lifeline's end (the client's stop sends
 *      SIGTERM besides closing the lifeline). The orphans that come to the
 *      guard meanwhile are reaped in batches of at most kReapBatch between
 *      two looks at those, so no rate of orphans keeps the end from
 *      beginning;
 *   - ends the session, and exits with 0 once every process of it is gone,
 *      or with 1 once kEndLimitMs have passed since the end began (a process
 *      in an uninterruptible wait, or out of the user's reach). The bound is
 *      checked between every two steps of the end, never only between
 *      rounds.
 * A start that fails exits with 125.
 *
 * libc only; single-threaded. */

#include "guard.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

int main(int argc, char** argv) {
  if (!is_open(kGuardReportFd)) return kGuardStartFailed;
  if (fcntl(kGuardReportFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure(GUARD_STEP_REPORT, errno);
    return kGuardStartFailed;
  }
  if (!is_open(kGuardLifelineFd)) {
    report_failure(GUARD_STEP_LIFELINE, EBADF);
    return kGuardStartFailed;
  }
  if (fcntl(kGuardLifelineFd, F_SETFD, FD_CLOEXEC) < 0) {
    report_failure(GUARD_STEP_LIFELINE, errno);
    return kGuardStartFailed;
  }
  int first = 1;
  int tree_only = 0;
  if (argc > 1 && strcmp(argv[1], GUARD_OPTION_TREE) == 0) {
    tree_only = 1;
    first = 2;
  }
  if (argc - first < 2) {
    report_failure(GUARD_STEP_ARGUMENTS, EINVAL);
    return kGuardStartFailed;
  }

  struct Session session;
  session.argv = argv + first;
  /* The pidfd names the parent only if the guard is still its child once it
   * is open: a parent that ended before is not the client any more. */
  session.client = getppid();
  session.client_fd = open_pidfd(session.client);
  if (getppid() != session.client) {
    report_failure(GUARD_STEP_CLIENT, ESRCH);
    return kGuardStartFailed;
  }

  /* These signals are read from a descriptor: SIGCHLD, and those that ask
   * the guard to end, which end the session as the lifeline's end does. The
   * connector gets the mask back. */
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &handled, &session.saved) < 0) {
    report_failure(GUARD_STEP_SIGNALS, errno);
    return kGuardStartFailed;
  }
  session.sigfd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (session.sigfd < 0) {
    report_failure(GUARD_STEP_SIGNALS, errno);
    return kGuardStartFailed;
  }
  if (tree_only) run_tree(&session, NULL);
  const struct Refusal refused = run_container(&session);
  run_tree(&session, &refused);
}
