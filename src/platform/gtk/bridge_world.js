(function () {
  "use strict";
  // This world's globals are its own: no page script can reach or replace
  // them, and nothing here is visible to the page.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
  if (!handler) return;
  let site = null;  // {doc, key} from the client; key null for a document granted nothing
  let viaHandler = false;
  const waiting = [];

  function answer(id, kind, text) {
    document.dispatchEvent(new CustomEvent("morvane-bridge-answer",
                                           { detail: JSON.stringify({ id: id, kind: kind, text: text }) }));
  }
  function viaMessage(m, callId) {
    if (m.bytes !== undefined) return answer(m.id, "drop", "null");  // no bytes on this road
    handler.postMessage({ cmd: m.cmd, key: site.key, doc: site.doc, id: callId, body: m.json }).then((text) => {
      const r = JSON.parse(text);
      if (r.drop) return answer(m.id, "drop", "null");
      answer(m.id, r.ok ? "ok" : "error", JSON.stringify(r.value));
    }, () => answer(m.id, "drop", "null"));
  }
  function toBytes(text) {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
    return bytes;
  }
  async function viaFetch(m, callId) {
    const bytes = m.bytes !== undefined;
    let res;
    try {
      res = await fetch("ipc://localhost/" + encodeURIComponent(m.cmd), {
        method: "POST",
        body: bytes ? toBytes(m.bytes) : m.json,
        headers: {
          "Content-Type": bytes ? "application/octet-stream" : "application/json",
          "Morvane-Invoke-Key": site.key,
          "Morvane-Document": String(site.doc),
          "Morvane-Call-Id": callId,
        },
      });
    } catch (e) {
      viaHandler = true;
      return viaMessage(m, callId);
    }
    if (res.status === 204) return answer(m.id, "drop", "null");
    const text = await res.text();
    answer(m.id, res.headers.get("Morvane-Answer") === "ok" ? "ok" : "error", text);
  }
  function send(m) {
    const callId = site.doc + ":" + m.id;
    if (site.key === null || viaHandler) viaMessage(m, callId);
    else viaFetch(m, callId).catch(() => answer(m.id, "drop", "null"));
  }
  document.addEventListener("morvane-bridge-call", (event) => {
    let m;
    try { m = JSON.parse(event.detail); } catch (e) { return; }
    if (m === null || typeof m !== "object") return;
    m = { id: m.id, cmd: String(m.cmd), json: typeof m.json === "string" ? m.json : undefined,
          bytes: typeof m.bytes === "string" ? m.bytes : undefined };
    if (m.json === undefined && m.bytes === undefined) return;
    if (site) send(m);
    else waiting.push(m);
  });
  // Until the client has seen this document's commit it asks to try again;
  // a document it never takes gets no key (every call is refused).
  let tries = 0;
  function hello() {
    handler.postMessage({ hello: true, href: location.href }).then((text) => {
      const r = JSON.parse(text);
      if (r.retry && ++tries < 200) return setTimeout(hello, 25);
      site = r.retry ? { doc: 0, key: null } : r;
      for (const m of waiting.splice(0)) send(m);
    });
  }
  hello();
  globalThis.__morvaneBridgeEmit = function (doc, channel, text) {
    if (site === null || doc !== site.doc) return;
    document.dispatchEvent(new CustomEvent("morvane-bridge-event",
                                           { detail: JSON.stringify({ channel: channel, text: text }) }));
  };
})();
