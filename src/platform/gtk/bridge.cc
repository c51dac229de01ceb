// The page bridge: window.morvane.invoke(command, args) in the top frame,
// carried to the client by the web view's message handler with reply (JSON
// arguments, and every call of a document given no key) or as POST
// ipc://localhost/<command> (byte arguments; the client reads the name from
// the Morvane-Command header), checked for the launch key, the document, the
// caller and the access tables, then handed to a plug-in or the command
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
// How deep a page's arguments may nest; a member nested deeper counts as
// absent.
constexpr std::size_t kMaxPayloadDepth = 128;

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

// The reply to one handler message, made once, in the context of the
// message it answers: the introduction's answer, or a record per call. A
// message that gets no reply of its own gets "d": none of its calls is
// answered.
//
// Calls answer on the main thread. Those that answer while their message is
// being handled go in its reply, in order; once it is sent (sealed), the
// others are marked "p" there and answered later, each on its own through
// the bridge's world, as long as their document is current.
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
                 text = calls_.empty() ? std::string("d") : sealed_text()] {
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
    calls_.assign(calls.size(), std::string());
  }
  const std::string& id(size_t index) const { return ids_[index]; }
  // Main thread: the answer record of call `index` ("o…", "e…" or "d").
  void answer(size_t index, std::string record) {
    if (reply_ && bridge::fits_in_record(record)) {
      calls_[index] = std::move(record);
      return;
    }
    if (reply_) calls_[index] = "p";
    if (auto webview = webview_.lock()) webview->answer_call_later(document_, ids_[index], record);
  }
  // Main thread, once every call of the message has been handed over.
  void seal() { send(sealed_text()); }

 private:
  static void send_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  std::string sealed_text() const {
    std::string text;
    size_t size = calls_.size();
    for (const std::string& record : calls_) size += record.empty() ? 1 : record.size();
    text.reserve(size);
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (i != 0) text.push_back(bridge::kRecordSeparator);
      if (calls_[i].empty()) text.push_back('p');
      else text.append(calls_[i]);
    }
    return text;
  }

  ScriptReplyPtr reply_;  // null once sent
  GObjectPtr<JSCContext> context_;
  std::weak_ptr<Webview> webview_;
  uint64_t document_ = 0;
  std::vector<std::string> ids_;
  std::vector<std::string> calls_;  // empty: not answered yet
};

// A call's answer in its message's reply: the mark of its kind ("o" or "e")
// and its JSON text.
char record_mark(const InvokeAnswer& answer) { return answer.kind == InvokeAnswer::Kind::kOk ? 'o' : 'e'; }
std::string answer_record(const InvokeAnswer& answer) {
  std::string record;
  record.reserve(answer.json.size() + 1);
  record.push_back(record_mark(answer));
  record.append(answer.json);
  return record;
}

// One call's part of its message's reply: answered once, or "d" when its
// responder goes without answering. Any thread; the reply is only touched on
// the main thread.
class CallAnswer {
 public:
  CallAnswer(std::shared_ptr<MessageReply> reply, size_t index) : reply_(std::move(reply)), index_(index) {}
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;
  ~CallAnswer() {
    if (!answered_) deliver("d");
  }
  void answer(InvokeAnswer answer) {
    answered_ = true;
    deliver(answer_record(answer));
  }

 private:
  void deliver(std::string record) {
    // A synchronous command answers here, on the main thread, while its
    // message is handled: no function is made for it.
    if (is_main_thread()) {
      try {
        reply_->answer(index_, std::move(record));
      } catch (...) {
        // The answer's failure stays here, as on any other thread.
      }
      return;
    }
    post_to_main([reply = reply_, index = index_, record = std::move(record)]() mutable {
      reply->answer(index, std::move(record));
    });
  }
  std::shared_ptr<MessageReply> reply_;
  size_t index_;
  bool answered_ = false;
};

// The buffers a message's calls answered in place reuse: the reply's text
// (records and their ends) and the message a synchronous command reads,
// whose view is kept while its document stays.
struct InPlaceScratch {
  std::string text;
  std::vector<size_t> ends;  // the end in `text` of each call's record so far
  InvokeMessage message;
  const Webview* view_of = nullptr;  // the web view and document of message.webview
  uint64_t view_document = 0;
  bool in_use = false;  // a message is being handled with these
};

// The reply to one handler message of calls, while the message is handled.
// A call answered in place (a refusal, a dropped call, a synchronous
// command) writes its record into the text at once; a message whose calls
// all answer so is answered from that text, with no object made for it. At
// the first call that goes the responder's road, the records so far move
// into a MessageReply, which answers the rest as before. A reply left
// unsent (an early return, an exception) answers "d" for every call not
// answered.
class InPlaceReply {
 public:
  // `kept` is the site's; a message handled while another one is uses
  // buffers of its own.
  InPlaceReply(WebKitScriptMessageReply* reply, JSCValue* message, InPlaceScratch& kept)
      : reply_(reply), message_(message), scratch_(kept.in_use ? own_.emplace() : kept) {
    scratch_.in_use = true;
    scratch_.text.clear();
    scratch_.ends.clear();
  }
  InPlaceReply(const InPlaceReply&) = delete;
  InPlaceReply& operator=(const InPlaceReply&) = delete;
  ~InPlaceReply() {
    try {
      if (!pending_) {
        const size_t calls = calls_ ? calls_->size() : 0;
        while (scratch_.ends.size() < calls) add("d");
        send(calls == 0 ? "d" : scratch_.text.c_str());
      }
    } catch (...) {
    }
    scratch_.in_use = false;
  }

  // The introduction's answer.
  void send_hello(const std::string& text) { send(text.c_str()); }
  void take_calls(std::weak_ptr<Webview> webview, uint64_t document, std::vector<bridge::HandlerCall>& calls) {
    webview_ = std::move(webview);
    document_ = document;
    calls_ = &calls;
  }
  // The message of the calls answered in place, for `document` of `webview`.
  InvokeMessage& message(const std::shared_ptr<Webview>& webview, uint64_t document) {
    if (!scratch_.message.webview || scratch_.view_of != webview.get() || scratch_.view_document != document) {
      scratch_.message.webview = std::make_shared<DocumentView>(webview, document);
      scratch_.view_of = webview.get();
      scratch_.view_document = document;
    }
    return scratch_.message;
  }

  // Call `index`, answered in place: `answer`, or "d" when it is nullptr.
  void answer(size_t index, const InvokeAnswer* answer) {
    if (answer == nullptr) return record(index, "d");
    if (pending_) return pending_->answer(index, answer_record(*answer));
    if (!bridge::fits_in_record(answer->json)) {
      // An answer that cannot travel as a record goes on its own, as
      // MessageReply sends it.
      record(index, "p");
      if (auto webview = webview_.lock()) webview->answer_call_later(document_, id(index), answer_record(*answer));
      return;
    }
    scratch_.text.push_back(record_mark(*answer));
    scratch_.text.append(answer->json);
    close_record();
  }
  const std::string& id(size_t index) const { return pending_ ? pending_->id(index) : (*calls_)[index].id; }
  // Call `index` takes the responder's road: the reply its answer reaches.
  const std::shared_ptr<MessageReply>& pending() {
    if (!pending_) {
      pending_ = std::make_shared<MessageReply>(reply_, jsc_value_get_context(message_));
      pending_->take_calls(webview_, document_, *calls_);
      for (size_t i = 0, start = 0; i < scratch_.ends.size(); start = scratch_.ends[i++] + 1) {
        pending_->answer(i, scratch_.text.substr(start, scratch_.ends[i] - start));
      }
    }
    return pending_;
  }
  // Once every call has been handed over.
  void seal() {
    if (pending_) return pending_->seal();
    send(scratch_.text.c_str());
  }

 private:
  void record(size_t index, std::string_view text) {
    if (pending_) return pending_->answer(index, std::string(text));
    add(text);
  }
  void add(std::string_view text) {
    scratch_.text.append(text);
    close_record();
  }
  // Ends the record just written; the next one starts after a separator.
  void close_record() {
    scratch_.ends.push_back(scratch_.text.size());
    if (scratch_.ends.size() < calls_->size()) scratch_.text.push_back(bridge::kRecordSeparator);
  }
  void send(const char* text) {
    if (sent_) return;
    sent_ = true;
    GObjectPtr<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message_), text));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

  WebKitScriptMessageReply* reply_;
  JSCValue* message_;
  std::optional<InPlaceScratch> own_;
  InPlaceScratch& scratch_;
  std::weak_ptr<Webview> webview_;
  uint64_t document_ = 0;
  std::vector<bridge::HandlerCall>* calls_ = nullptr;  // the message's, once taken
  std::shared_ptr<MessageReply> pending_;
  bool sent_ = false;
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
  // What a message answered in place reuses from the one before: the
  // reply's text and the call's message.
  InPlaceScratch scratch;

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
    base::Result<config::AccessGrant> checked = app.check_access(view, of.caller, command);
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
  auto site = std::make_unique<Site>(Site{*this, {}, std::nullopt, {}});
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
    payload = json_payload(command, body, kMaxPayloadDepth);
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
  app_.deliver_call(webview, document, caller, std::move(command), std::move(payload),
                    std::move(headers), std::move(responder));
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
  InPlaceReply out(reply, message, site.scratch);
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
    out.send_hello(hello_reply(*webview, *href));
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
  out.take_calls(webview, read->document, read->calls);
  const SyncCommands& sync = app_.sync_commands();
  for (size_t i = 0; i < read->calls.size(); ++i) {
    bridge::HandlerCall& call = read->calls[i];
    if (keyless) {
      // A document the client gave no key: the access tables grant its
      // origin nothing, so every call of it is refused, and none runs.
      const InvokeAnswer refused = InvokeAnswer::error_text(config::acl_refusal(call.command));
      out.answer(i, &refused);
      continue;
    }
    // A call counts only while its document is current (checked per call:
    // should a command ever let another document in, the rest is dropped).
    if (!document_is_current(*webview, read->document, page->origin) || !webview->first_sight_of_call(out.id(i))) {
      out.answer(i, nullptr);  // "d"
      continue;
    }
    const base::Result<config::AccessGrant> checked = site.check_of(app_, *webview, read->document, call.command);
    if (!checked.ok()) {
      const InvokeAnswer refused = InvokeAnswer::error_text(checked.error());
      out.answer(i, &refused);
      continue;
    }
    // A synchronous command answers in place: its message is the site's
    // own, read from the call's text, and no responder is made for it.
    if (const auto row = sync.find ? sync.find(call.command) : std::nullopt) {
      InvokeMessage& in_place = out.message(webview, read->document);
      in_place.command.assign(call.command);
      read_payload_in_place(in_place.payload, call.command, call.body, kMaxPayloadDepth);
      in_place.state = &app_.state();
      const InvokeAnswer answer = sync.run(*row, in_place);
      out.answer(i, &answer);
      continue;
    }
    auto answer = std::make_shared<CallAnswer>(out.pending(), i);
    Responder responder = [answer](InvokeAnswer a) { answer->answer(std::move(a)); };
    Payload payload = json_payload(call.command, call.body, kMaxPayloadDepth);
    app_.deliver_checked_call(webview, read->document, checked, std::move(call.command), std::move(payload), {},
                              std::move(responder));
  }
  out.seal();
}

void App::Impl::deliver_call(const std::shared_ptr<Webview>& webview, uint64_t document,
                             const config::CallerContext& caller,
                             std::string command, Payload payload,
                             std::vector<std::pair<std::string, std::string>> headers, Responder responder) {
  const base::Result<config::AccessGrant> checked = check_access(*webview, caller, command);
  deliver_checked_call(webview, document, checked, std::move(command), std::move(payload), std::move(headers),
                       std::move(responder));
}

base::Result<config::AccessGrant> App::Impl::check_access(const Webview& webview, const config::CallerContext& caller,
                                                          std::string_view command) const {
  auto checked =
      config::check_call(context_.access_tables, command, webview.window_label(), webview.label(), caller);
  if (!checked.ok()) return base::err(checked.error());
  return config::AccessGrant(std::move(checked.value()));
}

void App::Impl::deliver_checked_call(const std::shared_ptr<Webview>& webview, uint64_t document,
                                     const base::Result<config::AccessGrant>& checked, std::string command,
                                     Payload payload, std::vector<std::pair<std::string, std::string>> headers,
                                     Responder responder) {
  auto view = std::make_shared<DocumentView>(webview, document);
  InvokeRequest request;
  request.message.webview = view;
  request.message.command = command;
  request.message.payload = std::move(payload);
  request.message.headers = std::move(headers);
  request.message.state = &registry_;
  request.resolver.webview = view;
  request.resolver.slot = std::make_shared<AnswerSlot>();
  request.resolver.slot->responder = std::move(responder);
  request.resolver.command = command;

  if (!checked.ok()) {
    invoke_return_result(request.resolver, InvokeAnswer::error_text(checked.error()));
    return;
  }
  request.acl = checked.value();
  InvokeResolver kept = request.resolver;
  // Made only for a call that nothing takes.
  auto not_taken = [&kept, &command] {
    invoke_return_result(kept, InvokeAnswer::error_text("Command " + command + " not found"));
  };

  if (command.rfind("plugin:", 0) == 0) {
    const std::string_view plugin_name = config::plugin_name_of(command);
    const std::string_view plugin_command = config::plugin_command_of(command);
    for (auto& plugin : plugins_) {
      if (plugin->name() == plugin_name) {
        if (!plugin->handle(*this, plugin_command, request)) not_taken();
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
