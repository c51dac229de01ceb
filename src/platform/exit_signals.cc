/*
 * Builds the set of exit signals in one place and applies it to the calling thread's mask, so that
 * blocking and unblocking cover the same three signals.
 */
#include "platform/exit_signals.h"

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace {

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_exit_signals_on_this_thread() {
  const sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace platform
