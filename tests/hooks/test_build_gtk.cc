// The options of the test client that the end-to-end tests and benchmarks
// drive: it trusts the tests' throw-away certificate for the loopback hosted
// host, leaves its launch key where the tests can hand it to attacking
// frames, shows the texts of its message dialogs and the rows they are laid
// out in to the tests, and, when MORVANE_BENCH_FLOOR=1, carries the
// round-trip benchmark's bare roads, when MORVANE_E2E_WORLD_PROBE=1, a
// probe in the bridge's own world, and when MORVANE_E2E_PAYLOAD_LOG=1, a log
// of the calls whose arguments were read.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/build_options.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "config/build_settings.h"
#include "fakes/dialog_layout_gtk.h"
#include "hooks/bench_floor.h"
#include "kv_store/kv_store.h"
#include "platform/app.h"
#include "platform/paths.h"

namespace {

// The window properties that hold the texts of a dialog's body and the rows
// they are laid out in.
constexpr char kTextsProperty[] = "_MORVANE_E2E_DIALOG_TEXT";
constexpr char kRowsProperty[] = "_MORVANE_E2E_DIALOG_ROWS";
constexpr char kViewsProperty[] = "_MORVANE_E2E_DIALOG_VIEWS";
constexpr char kLaunchKeyFile[] = "morvane-e2e-launch-key";
constexpr char kPayloadLogFile[] = "morvane-e2e-payloads";

base::Result<void> trust_test_certificate(WebKitWebContext* context) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(MORVANE_E2E_TLS_CERT, &error);
  if (cert == nullptr) {
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return base::err("cannot load the test certificate: " + reason);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_context_allow_tls_certificate_for_host(context, cert, config::build::kHostedHost);
  // Also for 127.0.0.1, so that the tests can serve a true cross-origin
  // https frame from the same server.
  webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(cert);
  return base::Result<void>::success();
}

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// `text` written to the file `name` of the runtime folder, in place of what
// it held or, with O_APPEND in `flags`, after it.
void put_runtime_file(const char* name, std::string_view text, int flags) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return;
  const std::string path = std::string(dir) + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

// The tests hand the key to attacking frames, to show that holding it is
// not enough.
void leave_launch_key(const std::string& key) { put_runtime_file(kLaunchKeyFile, key, O_TRUNC); }

// A line in kPayloadLogFile for each call whose arguments the router read
// into a payload: its command as a JSON string. The tests read it to show
// that a refused call's body was never read.
void log_payload(std::string_view command) {
  put_runtime_file(kPayloadLogFile, base::json_quote_lossy(command) + "\n", O_APPEND);
}

// The store's work of one store_get, without the client's own: the store's
// own prepared read of the key in its own session over the client's store
// file, and store_get's answer record. The message is the call's arguments
// (`{"ns":…,"key":…}`), read by the strict reader as the client reads them.
std::string store_floor_answer(std::string_view message) {
  static const std::shared_ptr<kv_store::StoreState> store =
      kv_store::store_open(platform::resolve_app_data_dir(config::build::kIdentifier));
  std::string ns, key;
  if (auto args = base::read_json(message); args.ok() && args->value.is_object()) {
    for (const auto& [name, value] : args->value.items()) {
      if (!value.is_string()) continue;
      if (name == "ns") ns = value.get<std::string>();
      if (name == "key") key = value.get<std::string>();
    }
  }
  auto value = kv_store::store_get(*store, ns, key);
  if (!value.ok()) return "e" + base::json_quote_error_text(value.error());
  auto body = kv_store::store_get_response_body(*value);
  if (!body.ok()) return "e" + base::json_quote_error_text(body.error());
  return "o" + *body;
}

void reply_text(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string message_text(JSCValue* message) {
  std::string text;
  if (GBytes* bytes = jsc_value_to_string_as_bytes(message)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    text.assign(data != nullptr ? data : "", data != nullptr ? size : 0);
    g_bytes_unref(bytes);
  }
  return text;
}

gboolean answer_from_store(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) noexcept {
  try {
    reply_text(message, reply, store_floor_answer(message_text(message)));
  } catch (...) {
  }
  return TRUE;
}

// Batched: one read and one answer record per message of the batch.
gboolean answer_batch_from_store(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer) noexcept {
  try {
    const std::string text = message_text(message);
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\x1e', start);
      out += store_floor_answer(std::string_view(text).substr(start, end - start));
      if (end == std::string::npos) break;
      out.push_back('\x1e');
      start = end + 1;
    }
    reply_text(message, reply, out);
  } catch (...) {
  }
  return TRUE;
}

// The round-trip benchmark's floors in the client's own process. The floor
// of the goals: a bare handler in a script world of its own, reached by DOM
// events ("bench-store-…"), alone or batched as the bridge batches, that
// reads its message, runs the store's prepared read of the same key and
// writes the same answer. For comparison, the engine's fastest road, a
// handler with reply in the page's world ("morvanefloor"), and the same
// world road answered at once with a fixed text and no work here.
void add_bench_floor(WebKitUserContentManager* manager) {
  if (!env_is_one("MORVANE_BENCH_FLOOR")) return;
  g_signal_connect(manager, "script-message-with-reply-received::morvanefloor",
                   G_CALLBACK(bench_floor::answer_at_once), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "morvanefloor", nullptr);
  bench_floor::add_world_roads(manager);
  bench_floor::add_world_script(manager, bench_floor::world_script("bench-store", "morvanestore", "morvanestorebatch"));
  g_signal_connect(manager, "script-message-with-reply-received::morvanestore", G_CALLBACK(answer_from_store),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "morvanestore", bench_floor::kWorld);
  g_signal_connect(manager, "script-message-with-reply-received::morvanestorebatch",
                   G_CALLBACK(answer_batch_from_store), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "morvanestorebatch",
                                                                         bench_floor::kWorld);
}

// A script in the bridge's own world, beside the bridge's, that sends what
// the page asks for on the bridge's roads: each step of a
// "morvane-e2e-probe" event (a JSON list) is a text posted to the message
// handler as it is, or {command, headers, body} fetched from
// ipc://localhost/<command>. The replies ("<status> <Morvane-Answer>
// <body>" for a fetch) come back in a "morvane-e2e-probe-done" event. No
// page script can send such messages itself: the tests use it to show that
// the client refuses a wrong key or a stale document number there too.
constexpr char kWorldProbeScript[] = R"js((function () {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
  if (!handler) return;
  function step(s) {
    if (typeof s === "string") return handler.postMessage(s).then((r) => String(r), (e) => "failed: " + e);
    return fetch("ipc://localhost/" + s.command, { method: "POST", headers: s.headers, body: s.body }).then(
        (r) => r.text().then((t) => r.status + " " + (r.headers.get("Morvane-Answer") || "-") + " " + t),
        (e) => "failed: " + e);
  }
  document.addEventListener("morvane-e2e-probe", async (event) => {
    let steps;
    try { steps = JSON.parse(event.detail); } catch (e) { return; }
    const out = [];
    for (const s of steps) out.push(await step(s));
    document.dispatchEvent(new CustomEvent("morvane-e2e-probe-done", { detail: JSON.stringify(out) }));
  });
})();)js";

void add_world_probe(WebKitUserContentManager* manager) {
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kWorldProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, platform::kBridgeWorld,
                                       nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void extend_content_manager(WebKitUserContentManager* manager) {
  add_bench_floor(manager);
  if (env_is_one("MORVANE_E2E_WORLD_PROBE")) add_world_probe(manager);
}

void put_property(GtkWidget* dialog, const char* name, const std::string& value) {
  gdk_property_change(gtk_widget_get_window(dialog), gdk_atom_intern_static_string(name),
                      gdk_atom_intern_static_string("STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(value.data()), static_cast<gint>(value.size()));
}

// Once a message dialog is on screen: the texts of its body, read back from
// the widgets that show them, in the window property kTextsProperty
// (each text as hexadecimal UTF-8, in the order shown, separated by
// spaces), where the end-to-end tests read what the user is shown; and the
// rows each text is laid out in, in kRowsProperty (for each text in the same
// order, separated by spaces, its rows as "offset:x" separated by commas:
// the row's first character, counted in characters from the start of the
// text, and where the row starts on the left in pixels from the window's
// left edge); and how much of each text is in view, in kViewsProperty (for
// each text, separated by spaces, "content:top:shown:view:scrollbar": its
// height as laid out, the top and height of the part in view, and the
// boxes "x,y,width,height" in the window of the part in view and of the
// vertical scrollbar of its scrolled window, "-" for none). The views are published
// once the dialog has been drawn (kViewsSettleMs after it is shown), when
// the views have laid out all they show.
constexpr guint kViewsSettleMs = 500;

std::string box_text(const std::optional<dialog_layout::Box>& box) {
  if (!box) return "-";
  return std::to_string(box->x) + "," + std::to_string(box->y) + "," + std::to_string(box->width) + "," +
         std::to_string(box->height);
}

void publish_body(GtkWidget* dialog, bool with_views) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string texts, rows, views;
  GtkWidget* body = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  for (const auto& shown : dialog_layout::shown_texts(body)) {
    if (!texts.empty()) texts.push_back(' ');
    for (const unsigned char c : shown.text) {
      texts.push_back(kHex[c >> 4]);
      texts.push_back(kHex[c & 0xF]);
    }
    if (!rows.empty()) rows.push_back(' ');
    for (std::size_t i = 0; i < shown.rows.size(); ++i) {
      if (i > 0) rows.push_back(',');
      rows += std::to_string(shown.rows[i].offset) + ":" + std::to_string(shown.rows[i].x);
    }
    if (!views.empty()) views.push_back(' ');
    views += std::to_string(shown.content_height) + ":" + std::to_string(shown.shown_top) + ":" +
             std::to_string(shown.shown_height) + ":" + box_text(shown.view) + ":" + box_text(shown.scrollbar);
  }
  put_property(dialog, kTextsProperty, texts);
  put_property(dialog, kRowsProperty, rows);
  if (with_views) put_property(dialog, kViewsProperty, views);
}

void expose_body(GtkWidget* dialog) {
  publish_body(dialog, false);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kViewsSettleMs, +[](gpointer data) noexcept -> gboolean {
        auto* widget = static_cast<GtkWidget*>(data);
        if (gtk_widget_get_mapped(widget)) publish_body(widget, true);
        return G_SOURCE_REMOVE;
      }, g_object_ref(dialog), g_object_unref);
}

}  // namespace

namespace app {

BuildOptions build_options() {
  BuildOptions options;
  options.app.prepare_web_context = trust_test_certificate;
  options.app.extend_content_manager = extend_content_manager;
  options.app.see_launch_key = leave_launch_key;
  if (env_is_one("MORVANE_E2E_PAYLOAD_LOG")) options.app.see_payload = log_payload;
  options.on_message_dialog_shown = expose_body;
  options.https_ca_file = MORVANE_E2E_TLS_CERT;
  return options;
}

}  // namespace app
