#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "app/build_options.h"
#include "config/app_context.h"
#include "platform/app.h"
#include "platform/dialogs.h"

namespace app {

// Assembles the application (plug-ins updater, process, dialog; the set-up
// hook; the command handler; the build's `options`), builds the compiled-in
// context on its own thread, builds the application and runs its event
// loop. Never returns: the process ends in the exit handling, or with code
// 101 on a fatal error.
[[noreturn]] void run(const BuildOptions& options);

// The builder run() builds the application from: the plug-ins "updater",
// "process" and "dialog" (over `dialogs`), in this order; the set-up hook,
// which registers `dialogs` as managed state before setup_hook runs; and
// dispatch_command as the command handler; the extras and the updater's CA
// bundle of `options`. Main thread.
platform::AppBuilder assemble_app_builder(std::shared_ptr<platform::DialogService> dialogs,
                                          const BuildOptions& options = {});

inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `routine` on the context-creation thread with `stack_size` bytes of
// stack and waits for it. When the thread cannot start, or the routine fails
// (its own report goes to standard error, then one line of ours), the
// process ends with exit code 101.
config::AppContext create_app_context(size_t stack_size, std::function<config::AppContext()> routine);

}  // namespace app
