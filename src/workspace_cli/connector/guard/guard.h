/* What morvane-guard's two forms share (see guard.c): its descriptors, its
 * report, the session it runs, the wait for the session's end, and the
 * children lists of /proc. libc only; single-threaded. */
#ifndef MORVANE_GUARD_H
#define MORVANE_GUARD_H

#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

enum { kLifelineFd = 3, kReportFd = 4 };

/* The end's bound, from its first step. */
enum { kEndLimitMs = 3000 };

/* What the guard was started for, and how it hears that the client ended. */
struct Session {
  char** argv;      /* PROGRAM ARGV0 [ARG...] */
  sigset_t saved;   /* the client's signal mask, the connector's again */
  int sigfd;        /* SIGCHLD and the signals that ask for the end */
  pid_t client;     /* the guard's parent, which started it */
  int client_fd;    /* its pidfd; -1: none, its end is seen by getppid() */
};

int write_all(int fd, const char* bytes, size_t len);
/* The one report line to descriptor 4, which is then closed. */
void report_started(pid_t connector);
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
 * guard's other children meanwhile. Where a pidfd is missing, the looks
 * are repeated every 50 ms. */
void wait_for_end(const struct Session* session, pid_t child, const int* watched, size_t count);

/* The pids that the children list at `path` holds, read whole before any
 * is used (a list read while it changes, as reaps make it, skips entries):
 * answers how many, with the pids at *pids until the next call, or -1
 * when the list could not be read. */
long read_children(const char* path, const pid_t** pids);

/* The container's form: never returns once the container is made; answers
 * the errno of the refusal, the guard left as it was, when it cannot be. */
int run_container(const struct Session* session);
/* The walked tree's form. Never returns. */
void run_tree(const struct Session* session) __attribute__((noreturn));

#endif
