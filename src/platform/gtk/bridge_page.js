(function () {
  "use strict";
  // Taken before any page script runs: replacing a global later changes
  // nothing here.
  const G = globalThis;
  const apply = G.Reflect.apply;
  // f's method as a plain function of (receiver, ...arguments): the bound
  // call reads nothing of the globals when it runs, and needs no array.
  const callOf = (f) => apply(G.Function.prototype.bind, G.Function.prototype.call, [f]);
  const parse = G.JSON.parse;
  const stringify = G.JSON.stringify;
  const PromiseC = G.Promise;
  const freeze = G.Object.freeze;
  const defineProperty = G.Object.defineProperty;
  const CustomEventC = G.CustomEvent;
  const detailOf = callOf(G.Object.getOwnPropertyDescriptor(CustomEventC.prototype, "detail").get);
  const listenTo = G.EventTarget.prototype.addEventListener;
  const dispatch = callOf(G.EventTarget.prototype.dispatchEvent);
  const doc = G.document;
  const MapC = G.Map;
  const mapGet = callOf(MapC.prototype.get);
  const mapSet = callOf(MapC.prototype.set);
  const mapDelete = callOf(MapC.prototype.delete);
  const ArrayBufferC = G.ArrayBuffer;
  const isView = G.ArrayBuffer.isView;
  const Uint8ArrayC = G.Uint8Array;
  const fromCharCode = G.String.fromCharCode;
  const StringC = G.String;
  const indexOf = callOf(G.String.prototype.indexOf);
  const slice = callOf(G.String.prototype.slice);
  const NumberC = G.Number;
  const enqueue = callOf(G.queueMicrotask);

  const pending = new MapC();
  const channels = new MapC();
  let nextCall = 1;
  let nextChannel = 1;

  function post(type, detail) {
    dispatch(doc, new CustomEventC(type, { detail: detail }));
  }
  function latin1(value) {
    const bytes = isView(value) ? new Uint8ArrayC(value.buffer, value.byteOffset, value.byteLength)
                                : new Uint8ArrayC(value);
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += fromCharCode(bytes[i]);
    return text;
  }
  // The rejection of a call whose answer does not read.
  const READ_FAILED = "the bridge could not read the answer";
  function settle(kind, id, text) {
    const p = mapGet(pending, id);
    if (p === undefined) return;
    mapDelete(pending, id);
    waiting--;
    if (kind === "d") return;
    let value;
    try {
      value = parse(text);
    } catch (e) {
      p.reject(READ_FAILED);
      return;
    }
    if (kind === "o") p.resolve(value);
    else if (kind === "e") p.reject(value);
    else p.reject(READ_FAILED);
  }
  // Answers come as records "<kind><call> <length>\n<JSON text>", one after
  // the other: kind "o" resolves, "e" rejects, "d" drops the call (the
  // client sent it no answer).
  apply(listenTo, doc, ["morvane-bridge-answer", function (event) {
    const detail = detailOf(event);
    if (typeof detail !== "string") return;
    let at = 0;
    while (at < detail.length) {
      const space = indexOf(detail, " ", at);
      const line = space < 0 ? -1 : indexOf(detail, "\n", space);
      if (space < at + 2 || line < 0) return;
      const id = NumberC(slice(detail, at + 1, space));
      const length = NumberC(slice(detail, space + 1, line));
      const end = line + 1 + length;
      if (!(length >= 0) || end > detail.length) return;
      const kind = detail[at];
      at = end;
      settle(kind, id, slice(detail, line + 1, end));
    }
  }]);
  apply(listenTo, doc, ["morvane-bridge-event", function (event) {
    let m;
    try { m = parse(detailOf(event)); } catch (e) { return; }
    const cb = mapGet(channels, m.channel);
    if (cb !== undefined) cb(parse(m.text));
  }]);

  // Calls made together (in one turn of the page's script) go to the other
  // half as one text, a record per call: "<j|b><call> <length of the name>
  // <length of the arguments>\n<name><arguments>", JSON text after "j",
  // bytes as one character each after "b". A call made while no other waits
  // for its answer goes at once, on its own: waiting for the turn's end
  // would only delay it.
  let outbox = "";
  let flushing = false;
  let waiting = 0;  // calls sent or to be sent, not yet answered
  function flush() {
    flushing = false;
    const text = outbox;
    outbox = "";
    post("morvane-bridge-call", text);
  }
  function invoke(cmd, args) {
    if (args === undefined) args = {};
    const id = nextCall++;
    const name = StringC(cmd);
    let kind = "j";
    let body;
    try {
      if (args instanceof ArrayBufferC || isView(args)) {
        kind = "b";
        body = latin1(args);
      } else {
        body = stringify(args);
      }
    } catch (e) {
      body = undefined;
    }
    return new PromiseC(function (resolve, reject) {
      if (typeof body !== "string") {
        reject("the arguments of " + name + " cannot be written as JSON");
        return;
      }
      mapSet(pending, id, { resolve: resolve, reject: reject });
      const text = kind + id + " " + name.length + " " + body.length + "\n" + name + body;
      if (waiting++ === 0 && !flushing) {
        post("morvane-bridge-call", text);
        return;
      }
      outbox += text;
      if (!flushing) {
        flushing = true;
        enqueue(G, flush);
      }
    });
  }
  function listen(cb) {
    const id = nextChannel++;
    mapSet(channels, id, cb);
    return id;
  }
  function unlisten(id) { mapDelete(channels, id); }
  defineProperty(G, "morvane", {
    value: freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();
