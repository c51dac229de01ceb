(function () {
  "use strict";
  // This world's globals are its own: no page script can reach or replace
  // them, and nothing here is visible to the page.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
  if (!handler) return;
  let site = null;  // {doc, key} from the client; key null for a document granted nothing
  let fetchFailed = false;
  const waiting = [];

  // To the page's half: "<o|e|d><call> <JSON text>".
  function answer(id, kind, text) {
    document.dispatchEvent(new CustomEvent("morvane-bridge-answer", { detail: kind + id + " " + text }));
  }
  function drop(id) { answer(id, "d", "null"); }
  // JSON calls go through the message handler with reply. The message is
  // one text, "<document>\n<call id>\n<key>\n<command, percent-encoded>\n"
  // followed by the arguments as JSON text; the reply is "o<JSON>",
  // "e<JSON>" or "d" (no answer). A document without a key sends an empty
  // key and is refused.
  function viaMessage(m, callId, name) {
    if (m.bytes) return drop(m.id);  // no bytes on this road
    const key = site.key === null ? "" : site.key;
    handler.postMessage(site.doc + "\n" + callId + "\n" + key + "\n" + name + "\n" + m.body).then((text) => {
      const kind = text[0];
      if (kind === "o" || kind === "e") answer(m.id, kind, text.slice(1));
      else drop(m.id);
    }, () => drop(m.id));
  }
  function toBytes(text) {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
    return bytes;
  }
  // Byte arguments go as the body of POST ipc://localhost/<command>.
  async function viaFetch(m, callId, name) {
    let res;
    try {
      res = await fetch("ipc://localhost/" + name, {
        method: "POST",
        body: toBytes(m.body),
        headers: {
          "Content-Type": "application/octet-stream",
          "Morvane-Invoke-Key": site.key,
          "Morvane-Document": String(site.doc),
          "Morvane-Call-Id": callId,
        },
      });
    } catch (e) {
      // A page whose policy allows no connection to the scheme.
      fetchFailed = true;
      return drop(m.id);
    }
    if (res.status === 204) return drop(m.id);
    const text = await res.text();
    answer(m.id, res.headers.get("Morvane-Answer") === "ok" ? "o" : "e", text);
  }
  function send(m) {
    const callId = site.doc + ":" + m.id;
    let name;
    try { name = encodeURIComponent(m.cmd); } catch (e) { return drop(m.id); }  // a lone surrogate
    if (m.bytes && site.key !== null && !fetchFailed) viaFetch(m, callId, name).catch(() => drop(m.id));
    else viaMessage(m, callId, name);
  }
  // From the page's half: "<j|b><call> <length of the name>\n<name><arguments>".
  document.addEventListener("morvane-bridge-call", (event) => {
    const d = event.detail;
    if (typeof d !== "string" || (d[0] !== "j" && d[0] !== "b")) return;
    const space = d.indexOf(" ");
    const line = d.indexOf("\n", space);
    if (space < 2 || line < 0) return;
    const id = Number(d.slice(1, space));
    const length = Number(d.slice(space + 1, line));
    if (!Number.isSafeInteger(id) || !Number.isSafeInteger(length) || length < 0 || line + 1 + length > d.length) return;
    const m = { id: id, bytes: d[0] === "b", cmd: d.substr(line + 1, length), body: d.slice(line + 1 + length) };
    if (site) return send(m);
    waiting.push(m);
    if (!introduced) {
      introduced = true;
      hello();
    }
  });
  // The document introduces itself with its first call, so a page that
  // never calls costs the client nothing. Until the client has seen this
  // document's commit it asks to try again; a document it never takes gets
  // no key (every call is refused).
  let introduced = false;
  let tries = 0;
  function hello() {
    const taken = (r) => {
      site = r;
      for (const m of waiting.splice(0)) send(m);
    };
    handler.postMessage("hello\n" + location.href).then((text) => {
      let r;
      try { r = JSON.parse(text); } catch (e) { return taken({ doc: 0, key: null }); }  // "d": not taken
      if (r.retry && ++tries < 200) return setTimeout(hello, 25);
      taken(r.retry ? { doc: 0, key: null } : r);
    }, () => taken({ doc: 0, key: null }));
  }
  globalThis.__morvaneBridgeEmit = function (doc, channel, text) {
    if (site === null || doc !== site.doc) return;
    document.dispatchEvent(new CustomEvent("morvane-bridge-event",
                                           { detail: JSON.stringify({ channel: channel, text: text }) }));
  };
})();
