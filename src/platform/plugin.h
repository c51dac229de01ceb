#pragma once
// Plug-ins of the application: each sees every run event, in the order they
// were added, and takes the calls of "plugin:<name>|<command>" that passed
// the access check.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/app_context.h"
#include "platform/invoke.h"
#include "platform/state_registry.h"

namespace platform {

enum class RunEventKind { kReady, kExitRequested, kExit, kWindowEvent, kWebviewEvent, kOther };

struct RunEvent {
  RunEventKind kind = RunEventKind::kOther;
  std::optional<int> exit_code;  // kExitRequested: the requested code, if any
};

// What plug-ins and the client may ask of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Any thread; read-only after the build.
  virtual const config::AppContext& context() const = 0;
  // Any thread.
  virtual StateRegistry& state() = 0;
  // Any thread: ask the event loop to end with `code`. Never prevented.
  virtual void request_exit(int code) = 0;
  // Any thread: mark the restart and ask the loop to end with 2147483647.
  virtual void request_restart() = 0;
  // Any thread: runs the client's exit handling (the connector stop) on the
  // calling thread, as before any exit, without ending the loop; on the main
  // thread also the framework's clean-up (otherwise exit_process does it).
  // The updater uses it on the blocking pool before each installer start;
  // when the installer cannot start, the client goes on, and a later start
  // runs it again. One caller at a time.
  virtual void prepare_for_external_exit() = 0;
  // Ends the process now with `code`, flushing standard streams first; on
  // the main thread after the framework's clean-up.
  [[noreturn]] virtual void exit_process(int code) = 0;
  // Main thread: the web view labelled `label` when its window holds only
  // web views of its own label; nullptr otherwise.
  virtual std::shared_ptr<WebviewRef> find_webview_window(std::string_view /*label*/) { return nullptr; }
  // Main thread: asks the loop to load `url` in the web view; fails when the
  // web view is gone or the URL is not absolute.
  virtual base::Result<void> webview_navigate(WebviewRef& /*webview*/, const std::string& /*url*/) {
    return base::err("navigation unsupported");
  }
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Once, on the main thread, after the application is built.
  virtual void initialize(AppHandle& /*app*/) {}
  // Every run event, main thread, before the client's own callback.
  virtual void on_event(AppHandle& /*app*/, const RunEvent& /*event*/) {}
  // A call of one of this plug-in's commands (`command` without the prefix),
  // main thread. Returns false when the plug-in has no such command; the
  // bridge then answers "Command {} not found". When it returns true the
  // call is answered exactly once, now or later, from any thread.
  virtual bool handle(AppHandle& app, std::string_view command, InvokeRequest& request) = 0;
};

}  // namespace platform
