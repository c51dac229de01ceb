#pragma once
// SIGTERM, SIGINT and SIGHUP end the client through its exit road, from the
// start of the process on. They are blocked at once (the launcher has blocked
// them already, before the dynamic loader ran; see src/app/launcher.c), so
// every thread started later inherits them blocked, and a signal that arrives
// meanwhile waits. Once the event loop exists, the main thread installs the
// loop's handlers and unblocks them there: a waiting signal is delivered then,
// and the loop turns it into an exit request with code 0.

namespace platform {

// The first call of main. Async-signal-safe; any thread.
void block_exit_signals();

// Main thread, after the loop's handlers are installed.
void unblock_exit_signals_on_this_thread();

}  // namespace platform
