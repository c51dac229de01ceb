/*
 * Puts the application together and hands the calling thread to its event loop. A builder is
 * filled with plug-ins, the set-up hook and the command handler; a separate thread then produces
 * the context, and build_app joins the two. The dialog service is shared between its plug-in and
 * the managed state. A failure to create the context or to build the application ends the process
 * here, so no caller has an error to handle.
 */
#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/command_table.h"
#include "app/dispatch.h"
#include "app/exit.h"
#include "app/setup_hook.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "platform/app.h"
#include "platform/core_plugins.h"
#include "platform/fatal.h"
#include "platform/gtk/dialogs_gtk.h"
#include "platform/main_thread.h"
#include "platform/runtime.h"
#include "platform/thread.h"
#include "updater/updater.h"

namespace app {
namespace {

constexpr char kContextThreadName[] = "creates the generated application context";
// Exactly 55 bytes with its line feed.
constexpr char kContextFailedLine[] = "the generated application context failed to be created\n";

}  // namespace

config::AppContext create_app_context(size_t stack_size, std::function<config::AppContext()> routine) {
  auto thread = platform::spawn_thread<config::AppContext>(kContextThreadName, stack_size, std::move(routine));
  if (!thread.ok()) platform::fatal_error("unable to create thread with 8MiB stack", thread.error());
  std::optional<config::AppContext> context = thread.value().join();
  if (!context) {
    std::fputs(kContextFailedLine, stderr);
    // _exit runs no atexit handlers and flushes no stdio buffers, so pending output has to be
    // written out first.
    std::fflush(nullptr);
    _exit(101);
  }
  return std::move(*context);
}

platform::AppBuilder assemble_app_builder(std::shared_ptr<platform::DialogService> dialogs,
                                          const BuildOptions& options) {
  platform::AppBuilder builder;
  updater::UpdaterOptions updater_options = updater::default_updater_options();
  // With no path given, both HTTP clients keep their default; otherwise the manifest and the
  // download use the same bundle.
  if (!options.https_ca_file.empty()) {
    updater_options.manifest_http.ca_file = options.https_ca_file;
    updater_options.download_http.ca_file = options.https_ca_file;
  }
  // The updater's network work runs on the run time's blocking pool.
  updater_options.run_blocking = [](std::function<void()> work) {
    // The completion callback drops the outcome, so the work has to report its own result.
    platform::Runtime::shared().spawn_blocking(std::move(work), [](platform::Joined<platform::Unit>) {});
  };
  builder.add_plugin(std::make_unique<updater::UpdaterPlugin>(
      [](std::function<void()> fn) { platform::post_to_main(std::move(fn)); }, std::move(updater_options)));
  builder.add_plugin(std::make_unique<platform::ProcessPlugin>());
  // One dialog service: the dialog plug-in's, also managed state for the
  // workspace commands that show dialogs.
  builder.add_plugin(std::make_unique<platform::DialogPlugin>(dialogs));
  // The captured copy of the pointer keeps the service alive until the hook runs, after this
  // function has returned.
  builder.set_setup_hook([dialogs](platform::AppHandle& app) {
    app.state().manage(dialogs);
    return setup_hook(app);
  });
  builder.set_command_handler(dispatch_command);
  builder.set_extras(options.app);
  return builder;
}

void run(const BuildOptions& options) {
  platform::AppBuilder builder =
      assemble_app_builder(platform::make_gtk_dialog_service(options.on_message_dialog_shown), options);

  config::AppContext context = create_app_context(
      kContextStackSize,
      [assets = config::embedded_dist_assets()]() mutable {
        // Moving the captured assets needs the lambda to be mutable and leaves them spent, so the
        // routine is meant for one call.
        return config::build_app_context(std::move(assets), command_names());
      });

  auto app = platform::build_app(std::move(builder), std::move(context));
  if (!app.ok()) platform::fatal_error("failed to run Morvane", app.error());
  // This function is [[noreturn]], so the event loop must end the process itself; coming back from
  // here would be undefined behaviour.
  app.value()->run(on_run_event);
}

}  // namespace app
