#pragma once
// The router of a page's calls. Without GTK: the bridge carries the calls
// here, both of its roads in the same steps. The bridge finds the caller and
// checks the call's document; the router makes the access check; a refused
// call answers its refusal with its body never read. Only a granted call has
// its body read and made its payload, here and nowhere else; then it is
// handed to the plug-in its name names or to the command handler, or answers
// "Command {name} not found" when nothing takes it. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/access_tables.h"
#include "config/app_context.h"
#include "platform/invoke.h"
#include "platform/plugin.h"

namespace platform {

// Takes one call by value; false when it did not take it.
using CommandHandler = std::function<bool(InvokeRequest)>;

// Sees the command of each call whose payload the router built, once built.
using PayloadWatcher = std::function<void(std::string_view command)>;

// A call's arguments as a road of the bridge carries them, not yet read:
// JSON text, or raw bytes. `read` gives them (null: no body); the router
// calls it at most once, before deliver returns, and only for a call the
// access check granted.
struct CallBody {
  enum class Kind { kJson, kBytes };
  Kind kind = Kind::kJson;
  std::function<std::string()> read;
};

class Router {
 public:
  Router(const config::AccessTables& tables, const std::vector<std::unique_ptr<Plugin>>& plugins,
         CommandHandler command_handler, StateRegistry& state, PayloadWatcher see_payload = {})
      : tables_(tables),
        plugins_(plugins),
        command_handler_(std::move(command_handler)),
        state_(state),
        see_payload_(std::move(see_payload)) {}

  // The access check of a call of `command` by `caller` in the web view
  // `label` of the window `window_label`: the entries that grant it, or the
  // refusal the call answers. Depends on nothing but its arguments, so a
  // caller may keep it for later calls.
  base::Result<config::AccessGrant> check_access(std::string_view window_label, std::string_view label,
                                                 const config::CallerContext& caller,
                                                 std::string_view command) const;

  // One call of `view`, its access check made (`checked`): a refused call
  // answers its refusal, its body unread. A granted one has its body read
  // into its payload (JSON text through json_payload: what of it did not
  // read, the first JSON argument a command reads answers) and is handed to
  // its plug-in or the command handler. `responder` gets the call's one
  // answer.
  void deliver(AppHandle& app, std::shared_ptr<WebviewRef> view, const base::Result<config::AccessGrant>& checked,
               std::string command, CallBody body, std::vector<std::pair<std::string, std::string>> headers,
               Responder responder) const;

 private:
  const config::AccessTables& tables_;
  const std::vector<std::unique_ptr<Plugin>>& plugins_;
  CommandHandler command_handler_;
  StateRegistry& state_;
  PayloadWatcher see_payload_;
};

}  // namespace platform
