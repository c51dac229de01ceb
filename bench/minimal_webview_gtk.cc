// The floor of the client benchmarks: the least WebKitGTK program that does
// what the client does at start-up, and the engine's two bare roads for a
// page call.
//
// Start-up: it opens a window with a web view, loads a page from a custom
// scheme and, as soon as that load has committed (or ended), goes to the
// same https page the client goes to, trusting the same test certificate as
// the client's test build. (Both loads begun in one turn of the main loop
// left the window blank now and then, as they did the client.)
//
// Round trips, with no work on the native side beyond taking the request:
//  - POST ipc://localhost/<name>, answered at once with a fixed JSON text of
//    the size of the benchmark's answer and the headers the client sends
//    (CORS headers for the page's origin, content type, no-store, the answer
//    kind); OPTIONS gets the same empty 204 as the client's.
//  - the "morvane" message handler with reply, answered at once with a fixed
//    reply text of the client's reply shape and size (the page sends a text
//    of the client's message shape and size).
//  - the same handler registered in a script world of its own ("bench",
//    as "morvaneworld"), reached from the page through a DOM event to a
//    world script that posts the text and hands the reply back by another
//    event: what any page bridge that keeps the handler out of the page's
//    world costs at the least.
//
// Usage: minimal_webview <page.html> <https url> <certificate.pem>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "hooks/bench_floor.h"

namespace {

std::string g_page;
// store_get of the benchmark's 100-byte value on the custom scheme: the
// handler reply without its answer kind.
const std::string kAnswer = bench_floor::kReply.substr(1);

void serve(WebKitURISchemeRequest* request, gpointer) {
  GBytes* bytes = g_bytes_new(g_page.data(), g_page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish(WebKitURISchemeRequest* request, guint status, const char* origin, const std::string* body) {
  GBytes* bytes = body ? g_bytes_new_static(body->data(), body->size()) : g_bytes_new_static("", 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, body ? static_cast<gint64>(body->size()) : 0);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (origin != nullptr) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Morvane-Answer");
  }
  if (body != nullptr) soup_message_headers_append(headers, "Morvane-Answer", "ok");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request body is taken off its stream (a handler has to), nothing else.
void on_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) return finish(request, 204, origin, nullptr);
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    while (g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr) > 0) {
    }
    g_object_unref(stream);
  }
  finish(request, 200, origin, &kAnswer);
}

// The https page, begun in a turn of its own once the first load has
// committed or ended.
const char* g_https_url = nullptr;

void on_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load), nullptr);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer v) -> gboolean {
        webkit_web_view_load_uri(static_cast<WebKitWebView*>(v), g_https_url);
        return G_SOURCE_REMOVE;
      },
      view, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  g_page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
  GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[3], nullptr);
  if (cert != nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::morvane", G_CALLBACK(bench_floor::answer_at_once),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "morvane", nullptr);
  bench_floor::add_world_roads(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Like the client: the hosted page once the first page has committed.
  g_https_url = argv[2];
  g_signal_connect(view, "load-changed", G_CALLBACK(on_first_load), nullptr);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
