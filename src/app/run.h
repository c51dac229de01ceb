#pragma once

namespace app {

// Assembles the application (plug-ins updater, process, dialog; the set-up
// hook; the command handler), builds the compiled-in context on its own
// thread, builds the application and runs its event loop. Never returns:
// the process ends in the exit handling, or with code 101 on a fatal error.
[[noreturn]] void run();

}  // namespace app
