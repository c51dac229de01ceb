// The page bridge: window.morvane.invoke(command, args) in the top frame,
// carried as POST ipc://localhost/<command> (the web view's message handler
// is the fallback), checked for the launch key, the caller and the access
// tables, then handed to a plug-in or the command handler.

#include <cstring>
#include <string>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "config/access_tables.h"
#include "config/origin.h"
#include "platform/app_impl.h"
#include "platform/crypto.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

constexpr char kKeyHeader[] = "Morvane-Invoke-Key";
constexpr char kCallIdHeader[] = "Morvane-Call-Id";
constexpr char kAnswerHeader[] = "Morvane-Answer";
// How deep a page's arguments may nest.
constexpr std::size_t kMaxPayloadDepth = 128;

// A page's JSON text, read strictly, with containers nested deeper than
// `max_depth` read as null and `too_deep` set. A text that is not JSON is
// null. A body that is not JSON carries no arguments, and one nested too deep
// counts as a body without members: either way the first argument a command
// reads then fails as missing, after the access check.
nlohmann::json read_page_json(std::string_view text, std::size_t max_depth, bool& too_deep) {
  base::JsonReadOptions options;
  options.max_depth = max_depth;
  options.skip_too_deep = true;
  auto doc = base::read_json(text, options);
  if (!doc.ok()) return nullptr;
  too_deep = doc->skipped_too_deep;
  return std::move(doc->value);
}

bool keys_equal(const std::string& expected, std::string_view given) {
  return crypto::equal_constant_time(expected, given);
}

// The origin the engine reports for the calling page: built-in pages report
// "morvane://localhost" (any page of the built-in scheme its scheme, host
// and port), web pages their serialised origin.
std::string engine_origin_of(const config::CallerContext& caller) {
  if (caller.is_local()) return std::string(config::kBuiltinScheme) + "://" + std::string(config::kBuiltinHost);
  const std::optional<base::Url>& url = caller.parsed_url;
  if (!url) return "null";
  if (url->scheme == config::kBuiltinScheme && url->host) {
    std::string o = std::string(config::kBuiltinScheme) + "://" + *url->host;
    if (url->port) o += ":" + std::to_string(*url->port);
    return o;
  }
  return url->origin();
}

// One custom-scheme request waiting for its answer. Finished exactly once,
// on the main thread: with the answer, or with an empty 204 when the call
// gets none.
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::string allow_origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), allow_origin_(std::move(allow_origin)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() { finish_once(204, nullptr, ""); }

  void answer(InvokeAnswer answer) {
    finish_once(200, answer.kind == InvokeAnswer::Kind::kOk ? "ok" : "error", std::move(answer.json));
  }

  static void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& origin,
                             const char* kind, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!origin.empty()) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
      soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
      soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
      soup_message_headers_append(headers, "Access-Control-Expose-Headers", kAnswerHeader);
    }
    if (kind != nullptr) soup_message_headers_append(headers, kAnswerHeader, kind);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  // Synchronous commands answer on the main thread, where the request is
  // finished at once; answers from other threads are posted there.
  void finish_once(guint status, const char* kind, std::string body) {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (request == nullptr) return;
    run_on_main([request, status, kind, origin = allow_origin_, body = std::move(body)] {
      finish_request(request, status, origin, kind, body);
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  std::string allow_origin_;
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* app = static_cast<App::Impl*>(data);
  bool taken = false;  // finished, or owned by a PendingRequest
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    std::string allow_origin = origin_header ? origin_header : "";
    if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
      PendingRequest::finish_request(request, 204, allow_origin, nullptr, "");
      return;
    }
    auto drop = [&] {
      taken = true;
      PendingRequest::finish_request(request, 204, allow_origin, nullptr, "");
    };
    auto webview = app->find_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!webview || method == nullptr || std::strcmp(method, "POST") != 0 || in == nullptr) return drop();
    const char* key = soup_message_headers_get_one(in, kKeyHeader);
    if (key == nullptr || !keys_equal(app->launch_key_, key)) return drop();
    auto page_url = webview->url();
    if (!page_url) return drop();
    config::CallerContext caller = config::classify_caller(*page_url);
    if (origin_header != nullptr && engine_origin_of(caller) != origin_header) return drop();
    if (const char* id = soup_message_headers_get_one(in, kCallIdHeader)) {
      if (!webview->first_sight_of_call(id)) return drop();
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string command = base::percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));
    Payload payload;
    std::string body = read_body(request);
    const char* type = soup_message_headers_get_content_type(in, nullptr);
    auto pending = std::make_shared<PendingRequest>(request, allow_origin);
    taken = true;
    Responder responder = [pending](InvokeAnswer answer) { pending->answer(std::move(answer)); };
    if (type != nullptr && std::strcmp(type, "application/octet-stream") == 0) {
      payload.is_bytes = true;
      payload.bytes = std::move(body);
    } else {
      bool too_deep = false;
      payload.json = body.empty() ? nlohmann::json::object() : read_page_json(body, kMaxPayloadDepth, too_deep);
      if (too_deep) payload.json = nlohmann::json::object();
    }
    std::vector<std::pair<std::string, std::string>> headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, in);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (g_ascii_strcasecmp(name, kKeyHeader) == 0) continue;  // the key stays here
      headers.emplace_back(name, value);
    }
    app->deliver_call(webview, std::move(caller), std::move(command), std::move(payload), std::move(headers),
                      std::move(responder));
  } catch (...) {
    // A request that threw before a PendingRequest took it still needs its
    // one finish; after that the PendingRequest finishes it.
    if (!taken) {
      try {
        PendingRequest::finish_request(request, 204, "", nullptr, "");
      } catch (...) {
      }
    }
  }
}

// The message-handler fallback: the reply carries {"ok":bool,"value":...},
// or {"drop":true} for a call that gets no answer.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { reply_once("{\"drop\":true}"); }
  void answer(InvokeAnswer answer) {
    reply_once(std::string("{\"ok\":") + (answer.kind == InvokeAnswer::Kind::kOk ? "true" : "false") +
               ",\"value\":" + answer.json + "}");
  }

 private:
  // The reply is made in the context of the message it answers.
  void reply_once(std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    if (reply == nullptr) return;
    JSCContext* context = std::exchange(context_, nullptr);
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
  auto* app = static_cast<App::Impl*>(data);
  try {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    char* json_text = jsc_value_to_json(message, 0);
    if (json_text == nullptr) return TRUE;
    // The message wraps the payload in one more object.
    bool too_deep = false;
    nlohmann::json msg = read_page_json(json_text, kMaxPayloadDepth + 1, too_deep);
    g_free(json_text);
    // The handler has no web view of its own: the main window's is the caller
    // (the bridge is only injected there, in its top frame).
    auto webview = app->find_webview_by_label(config::kMainWindowLabel);
    if (!webview || !msg.is_object()) return TRUE;
    auto key = msg.find("key");
    auto cmd = msg.find("cmd");
    if (key == msg.end() || !key->is_string() || !keys_equal(app->launch_key_, key->get<std::string>())) return TRUE;
    if (cmd == msg.end() || !cmd->is_string()) return TRUE;
    if (auto id = msg.find("id"); id != msg.end() && id->is_string()) {
      if (!webview->first_sight_of_call(id->get<std::string>())) return TRUE;
    }
    auto page_url = webview->url();
    if (!page_url) return TRUE;
    Payload payload;
    if (auto p = msg.find("payload"); p != msg.end() && !too_deep) payload.json = std::move(*p);
    else payload.json = nlohmann::json::object();
    Responder responder = [pending](InvokeAnswer answer) { pending->answer(std::move(answer)); };
    app->deliver_call(webview, config::classify_caller(*page_url), cmd->get<std::string>(), std::move(payload), {},
                      std::move(responder));
  } catch (...) {
  }
  return TRUE;
}

}  // namespace

std::string bridge_script(const std::string& launch_key) {
  std::string key_json = base::json_quote_lossy(launch_key);
  return R"JS((function () {
  "use strict";
  const KEY = )JS" + key_json + R"JS(;
  let viaHandler = false;
  let nextCall = 1;
  // Call ids are unique per document, so a late call of a page that was
  // left cannot shadow a call of the next one.
  const DOC = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  let nextChannel = 1;
  const channels = new Map();
  const never = () => new Promise(() => {});
  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }
  function handlerCall(cmd, args, id) {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
    if (!h || isBytes(args)) return never();
    return h.postMessage({ cmd: cmd, key: KEY, id: id, payload: args }).then((text) => {
      const r = JSON.parse(text);
      if (r.drop) return never();
      if (r.ok) return r.value;
      throw r.value;
    });
  }
  async function invoke(cmd, args) {
    if (args === undefined) args = {};
    const id = DOC + ":" + nextCall++;
    if (viaHandler) return handlerCall(cmd, args, id);
    let res;
    try {
      res = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
        method: "POST",
        body: isBytes(args) ? args : JSON.stringify(args),
        headers: {
          "Content-Type": isBytes(args) ? "application/octet-stream" : "application/json",
          "Morvane-Invoke-Key": KEY,
          "Morvane-Call-Id": id,
        },
      });
    } catch (e) {
      viaHandler = true;
      return handlerCall(cmd, args, id);
    }
    if (res.status === 204) return never();
    const value = JSON.parse(await res.text());
    if (res.headers.get("Morvane-Answer") === "ok") return value;
    throw value;
  }
  function listen(cb) { const id = nextChannel++; channels.set(id, cb); return id; }
  function unlisten(id) { channels.delete(id); }
  Object.defineProperty(window, "__MORVANE_IPC__", {
    value: Object.freeze({ emit: (id, json) => { const cb = channels.get(id); if (cb) cb(JSON.parse(json)); } }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "morvane", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

void App::Impl::install_bridge() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(web_context_, "ipc", on_ipc_request, this, nullptr);

  std::string script = bridge_script(launch_key_);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content_manager_, "script-message-with-reply-received::morvane", G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "morvane", nullptr);
}

void App::Impl::deliver_call(const std::shared_ptr<Webview>& webview, config::CallerContext caller,
                             std::string command, Payload payload,
                             std::vector<std::pair<std::string, std::string>> headers, Responder responder) {
  InvokeRequest request;
  request.message.webview = webview;
  request.message.command = command;
  request.message.payload = std::move(payload);
  request.message.headers = std::move(headers);
  request.message.state = &registry_;
  request.resolver.webview = webview;
  request.resolver.slot = std::make_shared<AnswerSlot>();
  request.resolver.slot->responder = std::move(responder);
  request.resolver.command = command;

  auto checked =
      config::check_call(context_.access_tables, command, webview->window_label(), webview->label(), caller);
  if (!checked.ok()) {
    invoke_return_result(request.resolver, InvokeAnswer::error_text(checked.error()));
    return;
  }
  request.acl = std::move(checked.value());
  InvokeResolver kept = request.resolver;
  // Made only for a call that nothing takes.
  auto not_found = [&kept, &command] {
    invoke_return_result(kept, InvokeAnswer::error_text("Command " + command + " not found"));
  };

  if (command.rfind("plugin:", 0) == 0) {
    const std::string_view plugin_name = config::plugin_name_of(command);
    const std::string_view plugin_command = config::plugin_command_of(command);
    for (auto& plugin : plugins_) {
      if (plugin->name() == plugin_name) {
        if (!plugin->handle(*this, plugin_command, request)) not_found();
        return;
      }
    }
    not_found();
    return;
  }
  if (!command_handler_ || !command_handler_(std::move(request))) not_found();
}

}  // namespace platform
