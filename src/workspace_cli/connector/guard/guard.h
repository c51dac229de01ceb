/* What morvane-guard's files share (see main.c): the session it runs and
 * what both forms do with it (session.c), and the two forms that main.c
 * starts (container.c, tree.c). No file calls into the one that calls it:
 * main.c calls the forms, the forms call session.c. libc only;
 * single-threaded. */
#ifndef MORVANE_GUARD_H
#define MORVANE_GUARD_H

#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include "protocol.h"

/* The end's bound, from its first step. */
enum { kEndLimitMs = 3000 };

/* The most ended children reaped, or signals read, between two looks at
 * what asks for the end: a tree that makes orphans as fast as they are
 * reaped never keeps those looks back longer than one batch. */
enum { kReapBatch = 64 };

/* The exit of the connector's process, and of the container's init, when
 * the connector's exec never happened. */
enum { kNotStarted = 127 };

/* What the guard was started for, and how it hears that the client ended. */
struct Session {
  char** argv;      /* PROGRAM ARGV0 [ARG...] */
  sigset_t saved;   /* the client's signal mask, the connector's again */
  int sigfd;        /* SIGCHLD and the signals that ask for the end */
  pid_t client;     /* the guard's parent, which started it */
  int client_fd;    /* its pidfd; -1: none, its end is seen by getppid() */
};

/* A step that failed, one of the report's GUARD_STEP_ words, and its errno. */
struct Refusal {
  const char* step;
  int error;
};

int write_all(int fd, const char* bytes, size_t len);
/* The one report line (protocol.h), after which the report descriptor is
 * closed. `form` is the rest of the started line: "container", or "tree"
 * and why. */
void report_started(pid_t connector, const char* form);
void report_failure(const char* step, int error);

/* A pidfd of `pid`, -1 (errno set) when the kernel gives none. */
int open_pidfd(pid_t pid);
/* `signal` to a process through its pidfd (-1: none), else by pid. */
int send_signal(int pidfd, pid_t pid, int signal);
void kill_child(pid_t pid);
/* Reaps the child `pid`, however long its end takes. */
void reap(pid_t pid);

long long now_ms(void);
long long min_ll(long long a, long long b);

/* Waits until a child ends or `ms` have passed; answers 1 when one ended. */
int pause_for_child(int sigfd, int ms);

/* The standard streams belong to the connector alone: with them closed
 * here, its pipes end when its session ends. */
void drop_standard_streams(int also_input);

/* Waits for the start of the session's end: the lifeline's end (or an error
 * on it), a signal that asks for the end, the client's end, or the end of
 * one of `watched` (pidfds, -1: none) or of the child `child`. Reaps the
 * guard's other children meanwhile, at most kReapBatch between two looks at
 * those descriptors. Where a pidfd is missing, the looks are repeated every
 * 50 ms. */
void wait_for_end(const struct Session* session, pid_t child, const int* watched, size_t count);

/* The start socket (a SOCK_SEQPACKET pair) between the guard and the
 * connector's process before its exec: one message a step, an errno (0: go
 * on). send_start answers 0 once sent, else -1. receive_start answers 1
 * with the message (and the sender's pid as the guard sees it, when
 * `sender` is given and the socket passes credentials), 0 at the socket's
 * end (the connector's exec closed it), -1 on a failed read. */
int send_start(int sock, int error);
int receive_start(int sock, int* error, pid_t* sender);

/* The connector's process from its fork to its exec, in both forms: it
 * leads a group of its own (its parent sets it too, so it holds whichever
 * runs first), gets the client's signal mask back and execs PROGRAM with
 * ARGV0 and the ARGs, unless `error` (the errno of the form's own steps
 * before) is not 0. Every way out before the exec sends its errno on
 * `sock`, which the exec closes (close-on-exec), and exits kNotStarted: the
 * socket's end alone means the exec succeeded. */
void exec_connector(const struct Session* session, int sock, int error) __attribute__((noreturn));

/* The container's form: never returns once the container is made; answers
 * the refused step, the guard left as it was, when it cannot be. */
struct Refusal run_container(const struct Session* session);
/* The walked tree's form; `refused` says why the container was not taken
 * (NULL: --tree asked for it). Never returns. */
void run_tree(const struct Session* session, const struct Refusal* refused) __attribute__((noreturn));

#endif
