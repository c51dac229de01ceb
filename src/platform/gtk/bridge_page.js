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
  // An answer is "<kind><call> <JSON text>": kind "o" resolves, "e"
  // rejects, "d" drops the call (it gets no answer).
  apply(listenTo, doc, ["morvane-bridge-answer", function (event) {
    const detail = apply(detailOf, event, []);
    if (typeof detail !== "string") return;
    const space = apply(indexOf, detail, [" "]);
    if (space < 2) return;
    const id = NumberC(apply(slice, detail, [1, space]));
    const p = apply(mapGet, pending, [id]);
    if (p === undefined) return;
    apply(mapDelete, pending, [id]);
    const kind = detail[0];
    let value;
    try {
      if (kind === "d") return;
      value = parse(apply(slice, detail, [space + 1]));
    } catch (e) {
      return;
    }
    if (kind === "o") p.resolve(value);
    else if (kind === "e") p.reject(value);
  }]);
  apply(listenTo, doc, ["morvane-bridge-event", function (event) {
    let m;
    try { m = parse(apply(detailOf, event, [])); } catch (e) { return; }
    const cb = apply(mapGet, channels, [m.channel]);
    if (cb !== undefined) cb(parse(m.text));
  }]);

  // A call is "<j|b><call> <length of the name>\n<name><arguments>": JSON
  // text after "j", bytes as one character each after "b".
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
      post("morvane-bridge-call", kind + id + " " + name.length + "\n" + name + body);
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
