(function () {
  "use strict";
  // Taken before any page script runs: replacing a global later changes
  // nothing here.
  const G = globalThis;
  const apply = G.Reflect.apply;
  const parse = G.JSON.parse;
  const stringify = G.JSON.stringify;
  const PromiseC = G.Promise;
  const freeze = G.Object.freeze;
  const defineProperty = G.Object.defineProperty;
  const CustomEventC = G.CustomEvent;
  const detailOf = G.Object.getOwnPropertyDescriptor(CustomEventC.prototype, "detail").get;
  const listenTo = G.EventTarget.prototype.addEventListener;
  const dispatch = G.EventTarget.prototype.dispatchEvent;
  const doc = G.document;
  const MapC = G.Map;
  const mapGet = MapC.prototype.get;
  const mapSet = MapC.prototype.set;
  const mapDelete = MapC.prototype.delete;
  const ArrayBufferC = G.ArrayBuffer;
  const isView = G.ArrayBuffer.isView;
  const Uint8ArrayC = G.Uint8Array;
  const fromCharCode = G.String.fromCharCode;
  const StringC = G.String;
  const indexOf = G.String.prototype.indexOf;
  const slice = G.String.prototype.slice;
  const NumberC = G.Number;
  const queueMicrotaskF = G.queueMicrotask;

  const pending = new MapC();
  const channels = new MapC();
  let nextCall = 1;
  let nextChannel = 1;

  function post(type, detail) {
    apply(dispatch, doc, [new CustomEventC(type, { detail: detail })]);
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
    const p = apply(mapGet, pending, [id]);
    if (p === undefined) return;
    apply(mapDelete, pending, [id]);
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
    const detail = apply(detailOf, event, []);
    if (typeof detail !== "string") return;
    let at = 0;
    while (at < detail.length) {
      const space = apply(indexOf, detail, [" ", at]);
      const line = space < 0 ? -1 : apply(indexOf, detail, ["\n", space]);
      if (space < at + 2 || line < 0) return;
      const id = NumberC(apply(slice, detail, [at + 1, space]));
      const length = NumberC(apply(slice, detail, [space + 1, line]));
      const end = line + 1 + length;
      if (!(length >= 0) || end > detail.length) return;
      const kind = detail[at];
      at = end;
      settle(kind, id, apply(slice, detail, [line + 1, end]));
    }
  }]);
  apply(listenTo, doc, ["morvane-bridge-event", function (event) {
    let m;
    try { m = parse(apply(detailOf, event, [])); } catch (e) { return; }
    const cb = apply(mapGet, channels, [m.channel]);
    if (cb !== undefined) cb(parse(m.text));
  }]);

  // Calls made together (in one turn of the page's script) go to the other
  // half as one text, a record per call: "<j|b><call> <length of the name>
  // <length of the arguments>\n<name><arguments>", JSON text after "j",
  // bytes as one character each after "b".
  let outbox = "";
  let flushing = false;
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
      apply(mapSet, pending, [id, { resolve: resolve, reject: reject }]);
      outbox += kind + id + " " + name.length + " " + body.length + "\n" + name + body;
      if (!flushing) {
        flushing = true;
        apply(queueMicrotaskF, G, [flush]);
      }
    });
  }
  function listen(cb) {
    const id = nextChannel++;
    apply(mapSet, channels, [id, cb]);
    return id;
  }
  function unlisten(id) { apply(mapDelete, channels, [id]); }
  defineProperty(G, "morvane", {
    value: freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();
