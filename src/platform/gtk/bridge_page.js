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

  const pending = new MapC();
  const channels = new MapC();
  let nextCall = 1;
  let nextChannel = 1;

  function post(type, message) {
    apply(dispatch, doc, [new CustomEventC(type, { detail: stringify(message) })]);
  }
  function latin1(value) {
    const bytes = isView(value) ? new Uint8ArrayC(value.buffer, value.byteOffset, value.byteLength)
                                : new Uint8ArrayC(value);
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += fromCharCode(bytes[i]);
    return text;
  }
  apply(listenTo, doc, ["morvane-bridge-answer", function (event) {
    let m;
    try { m = parse(apply(detailOf, event, [])); } catch (e) { return; }
    const p = apply(mapGet, pending, [m.id]);
    if (p === undefined) return;
    apply(mapDelete, pending, [m.id]);
    if (m.kind === "ok") p.resolve(parse(m.text));
    else if (m.kind === "error") p.reject(parse(m.text));
    // "drop": the call gets no answer.
  }]);
  apply(listenTo, doc, ["morvane-bridge-event", function (event) {
    let m;
    try { m = parse(apply(detailOf, event, [])); } catch (e) { return; }
    const cb = apply(mapGet, channels, [m.channel]);
    if (cb !== undefined) cb(parse(m.text));
  }]);

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    const id = nextCall++;
    const message = { id: id, cmd: StringC(cmd) };
    try {
      if (args instanceof ArrayBufferC || isView(args)) message.bytes = latin1(args);
      else message.json = stringify(args);
    } catch (e) {
      message.json = undefined;
    }
    return new PromiseC(function (resolve, reject) {
      if (message.bytes === undefined && typeof message.json !== "string") {
        reject("the arguments of " + message.cmd + " cannot be written as JSON");
        return;
      }
      apply(mapSet, pending, [id, { resolve: resolve, reject: reject }]);
      post("morvane-bridge-call", message);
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
