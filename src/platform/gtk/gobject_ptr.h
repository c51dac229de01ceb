#pragma once
// Owning pointers for the GLib and WebKitGTK references the GTK layer takes:
// each holds one reference and drops it when it goes. The thread rule is the
// object's own (GTK and WebKit objects: main thread only; GBytes: any).

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace platform {

template <auto Unref>
struct GUnref {
  template <class T>
  void operator()(T* p) const noexcept {
    Unref(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GUnref<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, GUnref<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GUnref<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, GUnref<g_error_free>>;
using GSourcePtr = std::unique_ptr<GSource, GUnref<g_source_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GUnref<g_main_loop_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, GUnref<webkit_user_script_unref>>;
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, GUnref<webkit_script_message_reply_unref>>;

// A reference of its own to an object someone else holds.
template <class T>
GObjectPtr<T> take_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

inline ScriptReplyPtr take_ref(WebKitScriptMessageReply* reply) {
  return ScriptReplyPtr(webkit_script_message_reply_ref(reply));
}

// Finishes a custom-scheme request with `body` as its whole response, with
// `status` and `headers` (the response takes `headers`).
inline void finish_with_body(WebKitURISchemeRequest* request, guint status, const char* content_type, GBytesPtr body,
                             SoupMessageHeaders* headers) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace platform
