#pragma once
// The round-trip benchmark's bare roads, shared by the minimal WebKitGTK
// program and the client's test build so that both floors are one and the
// same: a message handler with reply answered at once with a fixed text,
// and the script of a world of its own that reaches such a handler from the
// page through DOM events ("bench-call" in, "bench-answer" out).

#include <webkit2/webkit2.h>

#include <string>

namespace bench_floor {

// store_get's reply for the benchmark's 100-byte value: the answer kind "o",
// then the answer (the JSON string).
inline const std::string kReply = "o\"" + std::string(100, 'v') + "\"";

inline constexpr char kWorld[] = "bench";
inline constexpr char kWorldHandler[] = "morvaneworld";
inline constexpr char kWorldHandlerSignal[] = "script-message-with-reply-received::morvaneworld";
// "<id> <message>" in, "<kind><id> <answer>" out.
inline constexpr char kWorldScript[] =
    "document.addEventListener('bench-call', (e) => {"
    "  const d = e.detail, space = d.indexOf(' '), id = d.slice(0, space);"
    "  window.webkit.messageHandlers.morvaneworld.postMessage(d.slice(space + 1)).then((t) =>"
    "    document.dispatchEvent(new CustomEvent('bench-answer', {detail: t[0] + id + ' ' + t.slice(1)})));"
    "});";

// A handler's whole work: the fixed reply.
inline gboolean answer_at_once(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer) noexcept {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), kReply.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

}  // namespace bench_floor
