/*
 * Makes the access check of a page's call and carries a granted call to whatever takes it.
 * check_access yields a grant or an error, and deliver takes that result as an argument, so the
 * check comes first. deliver sets up the answering side before anything can fail, then fills in
 * the grant and the payload, and only then hands the request on.
 */
#include "platform/router.h"

namespace platform {
namespace {

// How deep a page's arguments may nest; a member nested deeper counts as
// absent.
constexpr std::size_t kMaxPayloadDepth = 128;

}  // namespace

base::Result<config::AccessGrant> Router::check_access(std::string_view window_label, std::string_view label,
                                                       const config::CallerContext& caller,
                                                       std::string_view command) const {
  auto checked = config::check_call(tables_, command, window_label, label, caller);
  if (!checked.ok()) return base::err(checked.error());
  return config::AccessGrant(std::move(checked.value()));
}

void Router::deliver(AppHandle& app, std::shared_ptr<WebviewRef> view,
                     const base::Result<config::AccessGrant>& checked, std::string command, CallBody body,
                     std::vector<std::pair<std::string, std::string>> headers, Responder responder) const {
  InvokeRequest request;
  request.message.webview = view;
  // Copied, not moved: the payload, the prefix test and the not-found text below still read
  // command.
  request.message.command = command;
  request.message.headers = std::move(headers);
  request.message.state = &state_;
  request.resolver.webview = std::move(view);
  request.resolver.slot = std::make_shared<AnswerSlot>();
  request.resolver.slot->responder = std::move(responder);
  request.resolver.command = command;

  if (!checked.ok()) {
    invoke_return_result(request.resolver, InvokeAnswer::error_text(checked.error()));
    return;
  }
  request.acl = checked.value();
  std::string bytes = body.read ? body.read() : std::string();
  request.message.payload = body.kind == CallBody::Kind::kBytes ? Payload::of_bytes(std::move(bytes))
                                                                : json_payload(command, bytes, kMaxPayloadDepth);
  if (see_payload_) see_payload_(request.message.command);
  // Kept because the request is moved into the command handler. It shares the answer slot with the
  // request's own resolver, so both answer through the same responder.
  InvokeResolver kept = request.resolver;
  // Made only for a call that nothing takes.
  auto not_taken = [&kept, &command] {
    invoke_return_result(kept, InvokeAnswer::error_text("Command " + command + " not found"));
  };

  if (command.rfind("plugin:", 0) == 0) {
    const std::string_view plugin_name = config::plugin_name_of(command);
    const std::string_view plugin_command = config::plugin_command_of(command);
    for (const auto& plugin : plugins_) {
      if (plugin->name() == plugin_name) {
        if (!plugin->handle(app, plugin_command, request)) not_taken();
        // The first plug-in of this name settles the call: if it declines, neither a later plug-in
        // nor the command handler is tried.
        return;
      }
    }
    not_taken();
    return;
  }
  // The client's own commands.
  if (!command_handler_ || !command_handler_(std::move(request))) not_taken();
}

}  // namespace platform
