#pragma once
// The router of a page's calls: the access check of a call, then its
// hand-over to the plug-in its name names or to the command handler, or the
// answer "Command {name} not found" when nothing takes it. Without GTK: the
// bridge carries the calls here. Main thread only.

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

class Router {
 public:
  Router(const config::AccessTables& tables, const std::vector<std::unique_ptr<Plugin>>& plugins,
         CommandHandler command_handler, StateRegistry& state)
      : tables_(tables), plugins_(plugins), command_handler_(std::move(command_handler)), state_(state) {}

  // The access check of a call of `command` by `caller` in the web view
  // `label` of the window `window_label`: the entries that grant it, or the
  // refusal the call answers. Depends on nothing but its arguments, so a
  // caller may keep it for later calls.
  base::Result<config::AccessGrant> check_access(std::string_view window_label, std::string_view label,
                                                 const config::CallerContext& caller,
                                                 std::string_view command) const;

  // Hands one call of `view` to its plug-in or the command handler, the
  // access check already made: a refused call answers its refusal. What of
  // a body did not read is in `payload`, and the first JSON argument a
  // command reads answers it. `responder` gets the call's one answer.
  void deliver(AppHandle& app, std::shared_ptr<WebviewRef> view, const base::Result<config::AccessGrant>& checked,
               std::string command, Payload payload, std::vector<std::pair<std::string, std::string>> headers,
               Responder responder) const;

 private:
  const config::AccessTables& tables_;
  const std::vector<std::unique_ptr<Plugin>>& plugins_;
  CommandHandler command_handler_;
  StateRegistry& state_;
};

}  // namespace platform
