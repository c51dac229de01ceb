#pragma once
// The application: builder, build and event loop over GTK and WebKitGTK.
//
// Main thread only, except where a method says otherwise. No GTK or WebKit
// header is included here; the few handles a build's extras see are opaque.

#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/app_context.h"
#include "platform/invoke.h"
#include "platform/plugin.h"
#include "platform/router.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace platform {

// What a build may add to the application beyond what every build has. Each
// is optional; the shipping client sets none.
struct AppExtras {
  // Main thread, once, on the web context before any web view exists. An
  // error ends build_app with its text.
  std::function<base::Result<void>(WebKitWebContext*)> prepare_web_context;
  // Main thread, on the content manager of each web view once the bridge is
  // installed on it.
  std::function<void(WebKitUserContentManager*)> extend_content_manager;
  // Main thread, once the application is built: its launch key.
  std::function<void(const std::string&)> see_launch_key;
  // Main thread, for each call the access tables grant, once its arguments
  // have been read into its payload: the call's command.
  PayloadWatcher see_payload;
};

using SetupHook = std::function<base::Result<void>(AppHandle&)>;
using RunEventCallback = std::function<void(AppHandle&, const RunEvent&)>;

class AppBuilder {
 public:
  // A builder with the defaults: no plug-ins, a set-up hook that does
  // nothing, a handler that takes no call, and a fresh random launch key.
  AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;
  ~AppBuilder();

  // Plug-ins see events and take calls in the order they were added.
  AppBuilder& add_plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& set_setup_hook(SetupHook hook);
  AppBuilder& set_command_handler(CommandHandler handler);
  AppBuilder& set_extras(AppExtras extras);

  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  const std::string& launch_key() const { return launch_key_; }
  const AppExtras& extras() const { return extras_; }

 private:
  friend base::Result<std::unique_ptr<class App>> build_app(AppBuilder builder, config::AppContext context);
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_hook_;
  CommandHandler command_handler_;
  std::string launch_key_;
  AppExtras extras_;
};

class App {
 public:
  ~App();
  AppHandle& handle();

  // Runs the event loop on the calling thread, which becomes the main
  // thread, until exit; then ends the process. Never returns. The callback
  // gets its events on the main thread, except the exit event of
  // prepare_for_external_exit, which comes on the thread that calls it (the
  // updater's blocking thread): its exit handling must be thread-safe.
  [[noreturn]] void run(RunEventCallback callback);

  class Impl;

 private:
  friend base::Result<std::unique_ptr<App>> build_app(AppBuilder builder, config::AppContext context);
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the application from the builder and the context. Fails with a
// readable reason, for example when no display can be opened.
base::Result<std::unique_ptr<App>> build_app(AppBuilder builder, config::AppContext context);

// The bridge's two page-side scripts, exposed for tests. Neither holds a
// secret: the page's half runs in the page's own script world and only
// forwards calls; the sending half runs in the bridge's own script world,
// which page scripts cannot enter, and gets the launch key from the client
// only in documents whose origin the access tables grant something.
std::string bridge_page_script();
std::string bridge_world_script();
// The name of the bridge's own script world.
inline constexpr char kBridgeWorld[] = "morvane-bridge";

}  // namespace platform
