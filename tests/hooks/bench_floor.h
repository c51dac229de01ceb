#pragma once
// The round-trip benchmark's bare roads, shared by the minimal WebKitGTK
// program and the client's test build so that both floors are one and the
// same: a message handler with reply answered at once with a fixed text,
// and the script of a world of its own that reaches such a handler from the
// page through DOM events ("bench-call" in, "bench-answer" out), alone or
// batched as the client's bridge batches its calls ("bench-batch" in,
// "bench-batch-answer" out).

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace bench_floor {

// store_get's reply for the benchmark's 100-byte value: the answer kind "o",
// then the answer (the JSON string).
inline const std::string kReply = "o\"" + std::string(100, 'v') + "\"";

inline constexpr char kWorld[] = "bench";
inline constexpr char kWorldHandler[] = "morvaneworld";
inline constexpr char kWorldHandlerSignal[] = "script-message-with-reply-received::morvaneworld";
inline constexpr char kBatchHandler[] = "morvanebatch";
inline constexpr char kBatchHandlerSignal[] = "script-message-with-reply-received::morvanebatch";
// "<id> <message>" in, "<kind><id> <answer>" out. Batched: such records
// joined by "\x1f" both ways; eight messages to a handler message, joined
// by "\x1e", and the reply's answers joined the same way. The events are
// "<events>-call", "<events>-answer", "<events>-batch" and
// "<events>-batch-answer"; the handlers are `handler` and `batch_handler`.
inline std::string world_script(const std::string& events, const std::string& handler,
                                const std::string& batch_handler) {
  return "document.addEventListener('" + events + "-call', (e) => {"
         "  const d = e.detail, space = d.indexOf(' '), id = d.slice(0, space);"
         "  window.webkit.messageHandlers." + handler + ".postMessage(d.slice(space + 1)).then((t) =>"
         "    document.dispatchEvent(new CustomEvent('" + events + "-answer', {detail: t[0] + id + ' ' + t.slice(1)})));"
         "});"
         "document.addEventListener('" + events + "-batch', (e) => {"
         "  const calls = e.detail.split('\x1f');"
         "  for (let i = 0; i < calls.length; i += 8) {"
         "    const ids = [], texts = [];"
         "    for (const c of calls.slice(i, i + 8)) {"
         "      const space = c.indexOf(' ');"
         "      ids.push(c.slice(0, space));"
         "      texts.push(c.slice(space + 1));"
         "    }"
         "    window.webkit.messageHandlers." + batch_handler + ".postMessage(texts.join('\x1e')).then((t) => {"
         "      const r = t.split('\x1e');"
         "      let out = '';"
         "      for (let j = 0; j < ids.length; j++) out += (j ? '\x1f' : '') + r[j][0] + ids[j] + ' ' + r[j].slice(1);"
         "      document.dispatchEvent(new CustomEvent('" + events + "-batch-answer', {detail: out}));"
         "    });"
         "  }"
         "});";
}

// Adds `script` to the benchmark's script world of `manager`.
inline void add_world_script(WebKitUserContentManager* manager, const std::string& script) {
  WebKitUserScript* user_script = webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

// A handler's whole work: its message read (as any handler must), and the
// fixed reply.
inline gboolean answer_at_once(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer) noexcept {
  if (GBytes* text = jsc_value_to_string_as_bytes(message)) g_bytes_unref(text);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), kReply.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// The batched handler's whole work: the fixed reply once per message of the
// batch.
inline gboolean answer_batch_at_once(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer) noexcept {
  try {
    char* text = jsc_value_to_string(message);
    std::size_t calls = 1;
    for (const char* p = text; *p != '\0'; ++p) calls += *p == '\x1e';
    g_free(text);
    std::string out;
    out.reserve(calls * (kReply.size() + 1));
    for (std::size_t i = 0; i < calls; ++i) {
      if (i != 0) out.push_back('\x1e');
      out += kReply;
    }
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), out.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } catch (...) {
  }
  return TRUE;
}

// The script world's roads in `manager`: its script and both its handlers.
inline void add_world_roads(WebKitUserContentManager* manager) {
  add_world_script(manager, world_script("bench", kWorldHandler, kBatchHandler));
  g_signal_connect(manager, kWorldHandlerSignal, G_CALLBACK(answer_at_once), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kWorldHandler, kWorld);
  g_signal_connect(manager, kBatchHandlerSignal, G_CALLBACK(answer_batch_at_once), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBatchHandler, kWorld);
}

}  // namespace bench_floor
