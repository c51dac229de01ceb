/* The seam between morvane-guard and the client that starts it
 * (workspace_cli/connector/job.cc): the descriptors, the option, the report's
 * words and the exit codes. Constants only, for C and C++ alike.
 *
 *   morvane-guard [--tree] PROGRAM ARGV0 [ARG...]
 *
 * The report is one line on the report descriptor, which the guard then
 * closes:
 *   "started <pid> container\n"              the session runs in the container
 *   "started <pid> tree asked\n"             in the walked tree, as --tree asked
 *   "started <pid> tree <step> <errno>\n"    in the walked tree: the container
 *                                            was refused at <step>
 *   "failed <step> <errno>\n"                no session: <step> failed
 * <pid> is the connector's pid as the client sees it. "started" comes once the
 * connector's exec succeeded; step "exec" says the connector's program could
 * not be started, any other step that the guard could not set up the
 * session. Words are separated by one space. */
#ifndef MORVANE_GUARD_PROTOCOL_H
#define MORVANE_GUARD_PROTOCOL_H

/* The read end of the lifeline (the client alone holds its write end; its end
 * asks for the session's end) and the write end of the report. */
enum { kGuardLifelineFd = 3, kGuardReportFd = 4 };

/* The option that asks for the walked tree, the container not tried. */
#define GUARD_OPTION_TREE "--tree"

#define GUARD_STARTED "started"
#define GUARD_FAILED "failed"

/* The forms, and why the tree's was taken when the container was not refused. */
#define GUARD_FORM_CONTAINER "container"
#define GUARD_FORM_TREE "tree"
#define GUARD_TREE_ASKED "asked"

/* The steps a report names. */
#define GUARD_STEP_EXEC "exec"           /* the connector's own exec */
#define GUARD_STEP_REPORT "report"       /* the report descriptor's set-up */
#define GUARD_STEP_LIFELINE "lifeline"   /* no lifeline, or its set-up */
#define GUARD_STEP_ARGUMENTS "arguments" /* no PROGRAM and ARGV0 */
#define GUARD_STEP_CLIENT "client"       /* the client ended before the start */
#define GUARD_STEP_SIGNALS "signals"     /* the signal mask or descriptor */
#define GUARD_STEP_ISOLATION "isolation" /* neither form can be set up */
#define GUARD_STEP_SOCKET "socket"       /* the start socket */
#define GUARD_STEP_PIPE "pipe"           /* the container's go-ahead pipe */
#define GUARD_STEP_FORK "fork"           /* the connector's process */
#define GUARD_STEP_NAMESPACE "namespace" /* the PID namespace (in a user namespace, too) */
#define GUARD_STEP_MAPS "maps"           /* the user namespace's uid and gid maps */

/* The guard's exit status: every process of the session is gone; the end
 * reached its bound with some left (the client then kills what is left of
 * the connector's group and the guard's); no session was started (the
 * report says why). */
enum { kGuardEnded = 0, kGuardGaveUp = 1, kGuardStartFailed = 125 };

#endif
