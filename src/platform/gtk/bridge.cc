// The page bridge: window.morvane.invoke(command, args) in the top frame,
// carried to the client by the web view's message handler with reply (JSON
// arguments, and every call of a document given no key) or as POST
// ipc://localhost/<command> (byte arguments; the client reads the name from
// the Morvane-Command header), checked for the launch key, the document, the
// caller and the access tables, then handed to the router, which reads a
// granted call's arguments (on both roads in the same steps: a refused call
// answers with its body unread) and hands it to a plug-in or the command
// handler. A call the page side cannot send, or whose answer it cannot read,
// is rejected there with a fixed text of the bridge.
//
// Two scripts make the page side, both in the top frame only, both at
// document start, before any page script:
// - the page's half, in the page's own script world, defines
//   window.morvane.{invoke,listen,unlisten}. It holds no secret and takes its
//   own references to every global it uses. It hands each call, as text, to
//   the other half through a DOM event on the document.
// - the sending half, in the bridge's own script world ("morvane-bridge"),
//   which no page script can enter. Only this world has the message handler
//   (window.webkit.messageHandlers.morvane exists nowhere else, in no frame),
//   so the handler road can only be taken by this script of a top frame. It
//   introduces itself to the client, which answers with the document's
//   number and, only when the access tables grant the document's origin
//   something, the launch key. It sends the calls (the handler, or fetch
//   with the key for bytes) and hands the answers and channel events back.
// A subframe can reach neither the handler nor the key; if it is handed the
// key anyway, its fetch carries its own Origin, which is not the top
// document's, and is dropped.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/url.h"
#include "config/access_tables.h"
#include "config/origin.h"
#include "platform/gtk/app_impl.h"
#include "platform/bridge_message.h"
#include "platform/crypto.h"
#include "platform/gtk/bridge_scripts.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

constexpr char kKeyHeader[] = "Morvane-Invoke-Key";
constexpr char kCallIdHeader[] = "Morvane-Call-Id";
constexpr char kDocumentHeader[] = "Morvane-Document";
// The command, percent-encoded: the address's path cannot hold the names
// "." and "..", which the engine removes as path segments.
constexpr char kCommandHeader[] = "Morvane-Command";
constexpr char kBridgeSiteKey[] = "morvane-bridge-site";
constexpr char kAnswerHeader[] = "Morvane-Answer";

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

std::string engine_origin_of(std::string_view page_url) { return engine_origin_of(config::classify_caller(page_url)); }

// One custom-scheme request waiting for its answer. Finished exactly once,
// on the main thread: with the answer, or with an empty 204 when the call
// gets none.
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::string allow_origin)
      : request_(take_ref(request)), allow_origin_(std::move(allow_origin)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() { finish_once(204, nullptr, ""); }

  void answer(InvokeAnswer answer) {
    finish_once(200, answer.kind == InvokeAnswer::Kind::kOk ? "ok" : "error", std::move(answer.json));
  }

  static void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& origin,
                             const char* kind, const std::string& body) {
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
    finish_with_body(request, status, "application/json", GBytesPtr(g_bytes_new(body.data(), body.size())), headers);
  }

 private:
  // Synchronous commands answer on the main thread, where the request is
  // finished at once; answers from other threads are posted there.
  void finish_once(guint status, const char* kind, std::string body) {
    if (!request_) return;
    // Handed over as a shared pointer: the posted function is copyable.
    std::shared_ptr<WebKitURISchemeRequest> request(std::move(request_));
    run_on_main([request, status, kind, origin = allow_origin_, body = std::move(body)] {
      finish_request(request.get(), status, origin, kind, body);
    });
  }

  GObjectPtr<WebKitURISchemeRequest> request_;  // null once finished
  std::string allow_origin_;
};

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// The call's document is the latest one and the committed page still has its
// origin.
bool document_is_current(const Webview& webview, uint64_t document, const std::string& page_origin) {
  return document != 0 && document == webview.current_document() && page_origin == webview.document_origin();
}

// The one reply to a handler message, made once, in the context of the
// message it answers: the introduction's answer, or a record per call. A
// message that gets no reply of its own gets "d": none of its calls is
// answered.
//
// Calls answer on the main thread. While the message is handled, a call
// answered in its turn writes its record into the reply's text at once (a
// refusal, a dropped call, a synchronous command), and one answered out of
// turn waits in its slot. Once the reply is sent (sealed), the calls still
// unanswered are marked "p" there and answered later, each on its own
// through the bridge's world, as long as their document is current; so is
// an answer that cannot travel as a record. Shared by the answers of the
// calls still to answer; the last holder sends a reply never sent, with "d"
// for every call not answered.
class MessageReply {
 public:
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(take_ref(reply)), context_(take_ref(context)) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;
  // The last holder may be a call's answer on another thread.
  ~MessageReply() {
    if (!reply_) return;
    // Shared: the posted function is copyable.
    run_on_main([reply = std::shared_ptr<WebKitScriptMessageReply>(std::move(reply_)),
                 context = std::shared_ptr<JSCContext>(std::move(context_)),
                 text = ids_.empty() ? std::string("d") : sealed_text('d')] {
      send_now(reply.get(), context.get(), text);
    });
  }

  // Main thread: the whole reply at once (the introduction's).
  void send(const std::string& text) {
    if (!reply_) return;
    send_now(reply_.get(), context_.get(), text);
    reply_.reset();
    context_.reset();
  }

  // Main thread, while the message is handled: the calls, in order (their
  // ids move here).
  void take_calls(std::weak_ptr<Webview> webview, uint64_t document, std::vector<bridge::HandlerCall>& calls) {
    webview_ = std::move(webview);
    document_ = document;
    ids_.reserve(calls.size());
    for (auto& call : calls) ids_.push_back(std::move(call.id));
  }
  const std::string& id(size_t index) const { return ids_[index]; }

  // Main thread: the answer record of call `index` ("o…", "e…" or "d").
  void answer(size_t index, std::string_view record) {
    if (reply_ && bridge::fits_in_record(record)) return put(index, record);
    if (reply_) put(index, "p");
    if (auto webview = webview_.lock()) webview->answer_call_later(document_, ids_[index], std::string(record));
  }
  // The answer of call `index`: its kind's mark ("o" or "e") and its JSON.
  void answer(size_t index, const InvokeAnswer& answer) {
    const char mark = answer.kind == InvokeAnswer::Kind::kOk ? 'o' : 'e';
    if (reply_ && index == written_ && bridge::fits_in_record(answer.json)) {
      // The common case, written without a record of its own.
      start_record();
      text_.push_back(mark);
      text_.append(answer.json);
      return end_record();
    }
    std::string record;
    record.reserve(answer.json.size() + 1);
    record.push_back(mark);
    record.append(answer.json);
    this->answer(index, record);
  }

  // Main thread, once every call of the message has been handed over.
  void seal() {
    if (!reply_) return;
    // Every call answered in turn, the common case: the text as it stands.
    if (written_ == ids_.size()) return send(text_);
    send(sealed_text('p'));
  }

 private:
  static void send_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  void start_record() {
    if (written_ != 0) text_.push_back(bridge::kRecordSeparator);
  }
  // After call written_'s record: the calls after it that already answered.
  void end_record() {
    for (++written_; written_ < waiting_.size() && !waiting_[written_].empty(); ++written_) {
      text_.push_back(bridge::kRecordSeparator);
      text_.append(waiting_[written_]);
      waiting_[written_].clear();
    }
  }
  void put(size_t index, std::string_view record) {
    if (index == written_) {
      start_record();
      text_.append(record);
      return end_record();
    }
    if (waiting_.size() < ids_.size()) waiting_.resize(ids_.size());
    waiting_[index].assign(record);
  }

  // The text so far, with `unanswered` for every call not answered.
  std::string sealed_text(char unanswered) const {
    std::string text = text_;
    for (size_t i = written_; i < ids_.size(); ++i) {
      if (i != 0) text.push_back(bridge::kRecordSeparator);
      if (i < waiting_.size() && !waiting_[i].empty()) text.append(waiting_[i]);
      else text.push_back(unanswered);
    }
    return text;
  }

  ScriptReplyPtr reply_;  // null once sent
  GObjectPtr<JSCContext> context_;
  std::weak_ptr<Webview> webview_;
  uint64_t document_ = 0;
  std::vector<std::string> ids_;
  std::string text_;  // the records of calls [0, written_), in order
  size_t written_ = 0;
  std::vector<std::string> waiting_;  // records answered out of turn; empty: none
};

// One call's part of its message's reply: answered once, or "d" when its
// responder goes without answering. Any thread; the reply is only touched on
// the main thread.
class CallAnswer {
 public:
  CallAnswer(std::shared_ptr<MessageReply> reply, size_t index) : reply_(std::move(reply)), index_(index) {}
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;
  ~CallAnswer() {
    if (!answered_) deliver(InvokeAnswer{}, /*dropped=*/true);
  }
  void answer(InvokeAnswer answer) {
    answered_ = true;
    deliver(std::move(answer), /*dropped=*/false);
  }

 private:
  void deliver(InvokeAnswer answer, bool dropped) {
    // A synchronous command answers here, on the main thread, while its
    // message is handled: its record goes into the reply's text at once.
    if (is_main_thread()) {
      try {
        if (dropped) reply_->answer(index_, std::string_view("d"));
        else reply_->answer(index_, answer);
      } catch (...) {
        // The answer's failure stays here, as on any other thread.
      }
      return;
    }
    post_to_main([reply = reply_, index = index_, answer = std::move(answer), dropped] {
      if (dropped) reply->answer(index, std::string_view("d"));
      else reply->answer(index, answer);
    });
  }
  std::shared_ptr<MessageReply> reply_;
  size_t index_;
  bool answered_ = false;
};

}  // namespace

std::string bridge_page_script() { return std::string(embedded::bridge_page_js); }

std::string bridge_world_script() { return std::string(embedded::bridge_world_js); }

// What the handler of one web view's content manager knows: whose it is,
// and the caller its committed page makes.
struct Bridge::Site {
  // The committed page as a caller, read once per committed URL.
  struct CallerOfPage {
    std::string url;
    config::CallerContext caller;
    std::string origin;  // as the engine reports it
    // The access check of each command the current document called, made
    // at its first call. The answer depends only on the tables, the labels
    // and the caller, none of which changes while the page stays; a new
    // document starts afresh. Bounded: past kMaxKeptChecks names, a call is
    // checked on its own.
    uint64_t document = 0;
    std::vector<std::pair<std::string, base::Result<config::AccessGrant>>> checks;
  };
  static constexpr size_t kMaxKeptChecks = 64;

  Bridge& bridge;
  std::weak_ptr<Webview> webview;
  std::optional<CallerOfPage> page;

  const CallerOfPage& caller_of(const std::string& url) {
    if (!page || page->url != url) {
      config::CallerContext caller = config::classify_caller(url);
      std::string origin = engine_origin_of(caller);
      page = CallerOfPage{url, std::move(caller), std::move(origin), 0, {}};
    }
    return *page;
  }

  // The access check of `command` for the committed page's document
  // `document`, kept beside the caller.
  base::Result<config::AccessGrant> check_of(const App::Impl& app, const Webview& view, uint64_t document,
                                             const std::string& command) {
    CallerOfPage& of = *page;
    if (of.document != document) {
      of.document = document;
      of.checks.clear();
    }
    for (const auto& [name, checked] : of.checks) {
      if (name == command) return checked;
    }
    base::Result<config::AccessGrant> checked =
        app.router().check_access(view.window_label(), view.label(), of.caller, command);
    if (of.checks.size() < kMaxKeptChecks) of.checks.emplace_back(command, checked);
    return checked;
  }
};

Bridge::Bridge(App::Impl& app, std::string launch_key) : app_(app), launch_key_(std::move(launch_key)) {}

void Bridge::install(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, this, nullptr);
}

GObjectPtr<WebKitUserContentManager> Bridge::new_content_manager() {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  const std::string page = bridge_page_script();
  UserScriptPtr page_script(webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), page_script.get());
  const std::string world = bridge_world_script();
  UserScriptPtr world_script(webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager.get(), world_script.get());
  auto site = std::make_unique<Site>(Site{*this, {}, std::nullopt});
  g_object_set_data(G_OBJECT(manager.get()), kBridgeSiteKey, site.get());
  // The handler's closure owns the site from here: it goes with the manager.
  g_signal_connect_data(manager.get(), "script-message-with-reply-received::morvane", G_CALLBACK(on_script_message),
                        site.release(), [](gpointer p, GClosure*) { delete static_cast<Site*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), "morvane", kBridgeWorld);
  if (const auto& extend = app_.extras().extend_content_manager) extend(manager.get());
  return manager;
}

void Bridge::bind(WebKitUserContentManager* manager, const std::shared_ptr<Webview>& webview) {
  static_cast<Site*>(g_object_get_data(G_OBJECT(manager), kBridgeSiteKey))->webview = webview;
}

bool Bridge::grants_anything(const Webview& webview, const std::string& url) const {
  const config::AccessTables& tables = app_.context().access_tables;
  const config::CallerContext caller = config::classify_caller(url);
  const std::string window = webview.window_label();
  const std::string label = webview.label();
  for (const auto& [command, entries] : tables.allowed_commands) {
    if (config::find_command_access(tables, command, window, label, caller)) return true;
  }
  return false;
}

void Bridge::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  bool taken = false;  // finished, or owned by a PendingRequest
  try {
    static_cast<Bridge*>(data)->take_ipc_request(request, taken);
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

void Bridge::take_ipc_request(WebKitURISchemeRequest* request, bool& taken) {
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
  auto webview = app_.find_webview(webkit_uri_scheme_request_get_web_view(request));
  if (!webview || method == nullptr || std::strcmp(method, "POST") != 0 || in == nullptr) return drop();
  const char* key = soup_message_headers_get_one(in, kKeyHeader);
  if (key == nullptr || !keys_equal(launch_key_, key)) return drop();
  auto page_url = webview->url();
  if (!page_url) return drop();
  // The frame that made the request: only the top document's origin.
  config::CallerContext caller = config::classify_caller(*page_url);
  if (origin_header != nullptr && engine_origin_of(caller) != origin_header) return drop();
  const char* document_header = soup_message_headers_get_one(in, kDocumentHeader);
  const uint64_t document = bridge::parse_document(document_header ? document_header : "");
  if (!document_is_current(*webview, document, engine_origin_of(caller))) return drop();
  if (const char* id = soup_message_headers_get_one(in, kCallIdHeader)) {
    if (!webview->first_sight_of_call(id)) return drop();
  }
  const char* command_header = soup_message_headers_get_one(in, kCommandHeader);
  if (command_header == nullptr) return drop();
  std::string command = base::percent_decode(command_header);
  const base::Result<config::AccessGrant> checked =
      app_.router().check_access(webview->window_label(), webview->label(), caller, command);
  const char* type = soup_message_headers_get_content_type(in, nullptr);
  CallBody body;
  if (type != nullptr && std::strcmp(type, "application/octet-stream") == 0) body.kind = CallBody::Kind::kBytes;
  // Read during deliver, while the request is still this call's.
  body.read = [request] { return read_body(request); };
  auto pending = std::make_shared<PendingRequest>(request, allow_origin);
  taken = true;
  Responder responder = [pending](InvokeAnswer answer) { pending->answer(std::move(answer)); };
  std::vector<std::pair<std::string, std::string>> headers;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, in);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    if (g_ascii_strcasecmp(name, kKeyHeader) == 0) continue;  // the key stays here
    headers.emplace_back(name, value);
  }
  app_.router().deliver(app_, std::make_shared<DocumentView>(webview, document), checked, std::move(command),
                        std::move(body), std::move(headers), std::move(responder));
}

// The bridge introduces its document with its location.
// While the committed page is not yet of the document's origin (the commit
// has not reached the client), the answer asks it to try again. Then the
// document gets its number, and the launch key only when the access tables
// grant the page something.
std::string Bridge::hello_reply(Webview& webview, std::string_view href) {
  auto page_url = webview.url();
  if (href.empty() || !page_url) return "{\"retry\":true}";
  const std::string origin = engine_origin_of(*page_url);
  if (engine_origin_of(href) != origin) return "{\"retry\":true}";
  const uint64_t document = webview.begin_document(origin);
  const std::string key_json = grants_anything(webview, *page_url) ? base::json_quote_lossy(launch_key_) : "null";
  return "{\"doc\":" + std::to_string(document) + ",\"key\":" + key_json + "}";
}

gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) noexcept {
  auto* site = static_cast<Site*>(data);
  try {
    site->bridge.take_message(*site, message, reply);
  } catch (...) {
  }
  return TRUE;
}

void Bridge::take_message(Site& site, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto out = std::make_shared<MessageReply>(reply, jsc_value_get_context(message));
  auto webview = site.webview.lock();
  if (!webview || webview->view() == nullptr) return;
  // Every message is one text (a string value is read without running
  // anything of the engine's script interpreter here).
  if (!jsc_value_is_string(message)) return;
  GBytesPtr bytes(jsc_value_to_string_as_bytes(message));
  if (!bytes) return;
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  const std::string_view text(chars ? chars : "", chars ? size : 0);
  if (auto href = bridge::hello_href(text)) {
    out->send(hello_reply(*webview, *href));
    return;
  }
  auto read = bridge::read_handler_calls(text);
  if (!read) return;
  // A wrong key drops every call of the message.
  const bool keyless = read->key.empty();
  if (!keyless && !keys_equal(launch_key_, read->key)) return;
  const Site::CallerOfPage* page = nullptr;
  if (!keyless) {
    auto page_url = webview->url();
    if (!page_url) return;
    page = &site.caller_of(*page_url);
  }
  out->take_calls(webview, read->document, read->calls);
  std::shared_ptr<WebviewRef> view;  // the document's, for all its calls
  for (size_t i = 0; i < read->calls.size(); ++i) {
    bridge::HandlerCall& call = read->calls[i];
    if (keyless) {
      // A document the client gave no key: the access tables grant its
      // origin nothing, so every call of it is refused, and none runs.
      out->answer(i, InvokeAnswer::error_text(config::acl_refusal(call.command)));
      continue;
    }
    // A call counts only while its document is current (checked per call:
    // should a command ever let another document in, the rest is dropped).
    if (!document_is_current(*webview, read->document, page->origin) || !webview->first_sight_of_call(out->id(i))) {
      out->answer(i, std::string_view("d"));
      continue;
    }
    const base::Result<config::AccessGrant> checked = site.check_of(app_, *webview, read->document, call.command);
    if (!view) view = std::make_shared<DocumentView>(webview, read->document);
    auto answer = std::make_shared<CallAnswer>(out, i);
    Responder responder = [answer](InvokeAnswer a) { answer->answer(std::move(a)); };
    CallBody body{CallBody::Kind::kJson, [&call] { return std::move(call.body); }};
    app_.router().deliver(app_, view, checked, std::move(call.command), std::move(body), {},
                          std::move(responder));
  }
  out->seal();
}

}  // namespace platform
