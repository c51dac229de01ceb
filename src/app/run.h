#pragma once

#include <cstddef>
#include <functional>

#include "config/app_context.h"

namespace app {

// Assembles the application (plug-ins updater, process, dialog; the set-up
// hook; the command handler), builds the compiled-in context on its own
// thread, builds the application and runs its event loop. Never returns:
// the process ends in the exit handling, or with code 101 on a fatal error.
[[noreturn]] void run();

inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `routine` on the context-creation thread with `stack_size` bytes of
// stack and waits for it. When the thread cannot start, or the routine fails
// (its own report goes to standard error, then one line of ours), the
// process ends with exit code 101.
config::AppContext create_app_context(size_t stack_size, std::function<config::AppContext()> routine);

}  // namespace app
