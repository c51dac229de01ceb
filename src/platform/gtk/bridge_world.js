(function () {
  "use strict";
  // This world's globals are its own: no page script can reach or replace
  // them, and nothing here is visible to the page.
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvane;
  if (!handler) return;
  const SEPARATOR = "\x1e";  // between the records of a handler text; JSON text never holds it
  const CALLS_PER_MESSAGE = 8;
  // The rejections of calls the bridge cannot carry.
  const SEND_FAILED = "the bridge could not send the call";
  const BYTES_UNSENDABLE = "byte arguments cannot be sent from this page";
  const READ_FAILED = "the bridge could not read the answer";
  let site = null;  // {doc, key} from the client; key null for a document granted nothing
  // Byte arguments go by fetch, whose Origin the client checks against the
  // page's. A document of an opaque origin (a page its own policy
  // sandboxes) sends "null", which the client cannot tell from a sandboxed
  // frame's: it cannot send byte arguments. (The page's policy binds the
  // page's scripts, not this world's fetch.)
  const bytesByFetch = String(self.origin) !== "null";
  const waiting = [];
  // Calls whose answer comes on its own, after their message's reply: call
  // id to the page's number of the call; and such answers that came first.
  const later = new Map();
  const early = new Map();

  // To the page's half: records "<o|e|d><call> <length>\n<JSON text>".
  function record(id, kind, text) { return kind + id + " " + text.length + "\n" + text; }
  function toPage(text) {
    if (text) document.dispatchEvent(new CustomEvent("morvane-bridge-answer", { detail: text }));
  }
  function drop(id) { toPage(record(id, "d", "")); }
  function failed(id, text) { return record(id, "e", JSON.stringify(text)); }
  // A reply record: "o<JSON>", "e<JSON>", "d" (no answer) or "p" (later).
  function answerRecord(id, text) {
    const kind = typeof text === "string" ? text[0] : "";
    if (kind === "o" || kind === "e") return record(id, kind, text.slice(1));
    return text === "d" ? record(id, "d", "") : failed(id, READ_FAILED);
  }
  // JSON calls go through the message handler with reply, all the calls of
  // one text of the page's half in one message: "<document>\n<key>\n" and a
  // record per call, "<call id>\n<command, percent-encoded>\n<arguments>".
  // A document without a key sends an empty key and no arguments, and each
  // of its calls is refused by name.
  function viaMessage(calls) {
    const key = site.key === null ? "" : site.key;
    let text = site.doc + "\n" + key + "\n";
    for (let i = 0; i < calls.length; i++) {
      const c = calls[i];
      if (i) text += SEPARATOR;
      text += c.callId + "\n" + c.name + "\n" + c.body;
    }
    handler.postMessage(text).then((reply) => {
      const parts = typeof reply === "string" ? reply.split(SEPARATOR) : [];
      let out = "";
      for (let i = 0; i < calls.length; i++) {
        const c = calls[i];
        // A lone "d": the client took none of the message's calls.
        const part = parts.length === calls.length ? parts[i] : reply === "d" ? "d" : null;
        if (part !== "p") {
          out += answerRecord(c.id, part);
        } else if (early.has(c.callId)) {
          out += answerRecord(c.id, early.get(c.callId));
          early.delete(c.callId);
        } else {
          later.set(c.callId, c.id);
        }
      }
      toPage(out);
    }, () => {
      let out = "";
      for (const c of calls) out += failed(c.id, READ_FAILED);
      toPage(out);
    });
  }
  globalThis.__morvaneBridgeAnswer = function (doc, callId, text) {
    if (site === null || doc !== site.doc) return;
    const id = later.get(callId);
    if (id === undefined) {
      early.set(callId, text);
      return;
    }
    later.delete(callId);
    toPage(answerRecord(id, text));
  };
  function toBytes(text) {
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
    return bytes;
  }
  // A command name as the client reads it: its UTF-8 percent-encoded, a
  // lone surrogate as the three bytes its code point would take (which the
  // client writes back as its \u escape).
  // A page names few commands: the encodings of short names are kept, up
  // to a bound.
  const encodedNames = new Map();
  function encodeName(name) {
    let encoded = encodedNames.get(name);
    if (encoded === undefined) {
      encoded = encodeNameOnce(name);
      if (encodedNames.size < 256 && name.length <= 64) encodedNames.set(name, encoded);
    }
    return encoded;
  }
  function encodeNameOnce(name) {
    try {
      return encodeURIComponent(name);
    } catch (e) {
      // a lone surrogate
    }
    const hex = (b) => "%" + b.toString(16).toUpperCase();
    let out = "";
    for (let i = 0; i < name.length; i++) {
      const c = name.charCodeAt(i);
      const d = name.charCodeAt(i + 1);
      if (c < 0xd800 || c > 0xdfff) {
        out += encodeURIComponent(name[i]);
      } else if (c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) {
        out += encodeURIComponent(name.slice(i, i + 2));
        i++;
      } else {
        out += hex(0xe0 | (c >> 12)) + hex(0x80 | ((c >> 6) & 0x3f)) + hex(0x80 | (c & 0x3f));
      }
    }
    return out;
  }
  // Byte arguments go as the body of POST ipc://localhost/<command>. The
  // client reads the name from its own header: the engine removes a path
  // segment "." or ".." (written out or percent-encoded) before the client
  // sees the address.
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
          "Morvane-Command": name,
        },
      });
    } catch (e) {
      return toPage(failed(m.id, SEND_FAILED));
    }
    if (res.status === 204) return drop(m.id);
    const kind = res.status === 200 ? res.headers.get("Morvane-Answer") : null;
    const text = await res.text();
    if (kind === "ok" || kind === "error") toPage(record(m.id, kind === "ok" ? "o" : "e", text));
    else toPage(failed(m.id, READ_FAILED));
  }
  function send(list) {
    const calls = [];
    let out = "";
    for (const m of list) {
      const callId = site.doc + ":" + m.id;
      const name = encodeName(m.cmd);
      if (site.key === null) {
        // Refused by name, byte arguments too: no call carries arguments.
        calls.push({ id: m.id, callId: callId, name: name, body: "" });
      } else if (m.bytes) {
        if (bytesByFetch) viaFetch(m, callId, name).catch(() => toPage(failed(m.id, READ_FAILED)));
        else out += failed(m.id, BYTES_UNSENDABLE);
      } else if (m.body.indexOf(SEPARATOR) >= 0) {
        out += failed(m.id, SEND_FAILED);  // no text the page's half writes
      } else {
        calls.push({ id: m.id, callId: callId, name: name, body: m.body });
      }
    }
    toPage(out);
    // A few calls per message, so that the client works on one message
    // while this process writes the next or reads the answers of the last.
    if (calls.length <= CALLS_PER_MESSAGE) {
      if (calls.length) viaMessage(calls);
      return;
    }
    for (let i = 0; i < calls.length; i += CALLS_PER_MESSAGE) viaMessage(calls.slice(i, i + CALLS_PER_MESSAGE));
  }
  // From the page's half: records "<j|b><call> <length of the name> <length
  // of the arguments>\n<name><arguments>". A record that does not read ends
  // the text.
  document.addEventListener("morvane-bridge-call", (event) => {
    const d = event.detail;
    if (typeof d !== "string") return;
    const list = [];
    let at = 0;
    while (at < d.length) {
      const kind = d[at];
      if (kind !== "j" && kind !== "b") break;
      const space = d.indexOf(" ", at);
      const space2 = space < 0 ? -1 : d.indexOf(" ", space + 1);
      const line = space2 < 0 ? -1 : d.indexOf("\n", space2);
      if (space < at + 2 || line < 0) break;
      const id = Number(d.slice(at + 1, space));
      const nameLength = Number(d.slice(space + 1, space2));
      const bodyLength = Number(d.slice(space2 + 1, line));
      const start = line + 1;
      if (!Number.isSafeInteger(id) || !Number.isSafeInteger(nameLength) || !Number.isSafeInteger(bodyLength) ||
          nameLength < 0 || bodyLength < 0 || start + nameLength + bodyLength > d.length) break;
      list.push({ id: id, bytes: kind === "b", cmd: d.substr(start, nameLength),
                  body: d.substr(start + nameLength, bodyLength) });
      at = start + nameLength + bodyLength;
    }
    if (!list.length) return;
    if (site) return send(list);
    for (const m of list) waiting.push(m);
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
      send(waiting.splice(0));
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
