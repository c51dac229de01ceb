"""End-to-end attacks on the page bridge of the real client: subframes that
hold the launch key, a page that replaces the globals the bridge uses, a
foreign page in "main" after the hosted one, and a foreign page loaded while
the hosted page's download reports progress."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

ok = lambda v: {"ok": True, "value": v}  # noqa: E731
fail = lambda e: {"ok": False, "error": e, "isString": True}  # noqa: E731

# Records everything a page script can see: what the replaced globals were
# handed, every bridge event on the document, and at the end the whole
# document, its globals and storage.
SPY = r"""
const seen = [];
const origStringify = JSON.stringify;
const show = (v) => {
  if (typeof v === 'string') return v;
  try {
    return origStringify(v, (k, x) => (x instanceof Headers ? Array.from(x.entries()) : x));
  } catch (e) { return String(v); }
};
const note = (what, args) => { try { seen.push(what + ': ' + Array.from(args, show).join(' | ')); } catch (e) {} };
function spy(owner, name, label) {
  const orig = owner[name];
  owner[name] = function () { note(label, arguments); return orig.apply(this, arguments); };
}
spy(window, 'fetch', 'fetch');
spy(JSON, 'stringify', 'JSON.stringify');
spy(JSON, 'parse', 'JSON.parse');
spy(Object, 'defineProperty', 'Object.defineProperty');
spy(Object, 'freeze', 'Object.freeze');
spy(Headers.prototype, 'append', 'Headers.append');
spy(Headers.prototype, 'set', 'Headers.set');
spy(EventTarget.prototype, 'dispatchEvent', 'dispatchEvent');
spy(EventTarget.prototype, 'addEventListener', 'addEventListener');
spy(XMLHttpRequest.prototype, 'setRequestHeader', 'setRequestHeader');
spy(crypto, 'getRandomValues', 'getRandomValues');
const OrigHeaders = Headers;
window.Headers = function () { note('new Headers', arguments); return new OrigHeaders(...arguments); };
const OrigRequest = Request;
window.Request = function () { note('new Request', arguments); return new OrigRequest(...arguments); };
for (const t of ['morvane-bridge-call', 'morvane-bridge-answer', 'morvane-bridge-event']) {
  document.addEventListener(t, (e) => note('event ' + t, [e.detail]), true);
}
function everything() {
  const globals = Object.getOwnPropertyNames(window).map((n) => {
    try { const v = window[n]; return n + '=' + (typeof v === 'string' || typeof v === 'number' ? v : typeof v); }
    catch (e) { return n + '=?'; }
  });
  let storage = '';
  try { storage = show(Object.entries(localStorage)) + show(Object.entries(sessionStorage)); } catch (e) {}
  return seen.concat([document.documentElement.outerHTML, globals.join(','), storage, document.cookie,
                      show(Object.getOwnPropertyNames(window.morvane || {}))]).join('\n');
}
"""

# A frame handed the key tries both roads for every document number the top
# page may have, and reports what came back.
ATTACK_FRAME = r"""
(async () => {
  const KEY = %(key)s;
  const who = new URLSearchParams(location.search).get('who');
  const out = {who: who, origin: String(self.origin), webkit: typeof window.webkit, morvane: typeof window.morvane};
  try {
    await window.webkit.messageHandlers.morvane.postMessage(
        {cmd: 'store_set', key: KEY, doc: 1, id: who, body: JSON.stringify({ns: 'attack', key: 'k', value: who})});
    out.handler = 'sent';
  } catch (e) { out.handler = 'unreachable'; }
  try { await parent.morvane.invoke('store_set', {ns: 'attack', key: 'p', value: who}); out.parent = 'called'; }
  catch (e) { out.parent = 'unreachable'; }
  out.fetch = [];
  for (let doc = 0; doc <= 8; doc++) {
    const status = await fetch('ipc://localhost/store_set', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Morvane-Invoke-Key': KEY, 'Morvane-Document': String(doc),
                'Morvane-Call-Id': who + ':' + doc},
      body: JSON.stringify({ns: 'attack', key: 'k', value: who})}).then((r) => r.status, (e) => 'failed');
    out.fetch.push(status);
  }
  await fetch('https://localhost/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(out)});
})();
"""


def test_subframes_with_the_key_run_nothing(h):
    c = None
    h.hosted.set_page_later("/attack-frame", lambda: ATTACK_FRAME % {"key": json.dumps(harness.launch_key(c))})
    h.hosted.set_page("/workspace", """
      (async () => {
        const sandboxed = document.createElement('iframe');
        sandboxed.setAttribute('sandbox', 'allow-scripts');
        sandboxed.src = '/attack-frame?who=sandboxed';
        const cross = document.createElement('iframe');
        cross.src = 'https://127.0.0.1/attack-frame?who=cross-origin';
        document.body.append(sandboxed, cross);
        // The top document itself still calls, once the frames are done.
        await new Promise((r) => setTimeout(r, 6000));
        const inv = (c, a) => settle(window.morvane.invoke(c, a));
        report({top: true, list: await inv('store_list', {ns: 'attack'}),
                own: await inv('store_set', {ns: 'top', key: 'k', value: 'v'})});
      })();""")
    c = h.start()
    reports = {}
    for _ in range(3):
        r = h.hosted.wait_report()
        reports["top" if r.get("top") else r["who"]] = r
    for who, origin in (("sandboxed", "null"), ("cross-origin", "https://127.0.0.1")):
        r = reports[who]
        eq(r["origin"], origin, who + " frame's origin")
        eq((r["webkit"], r["morvane"], r["handler"], r["parent"]),
           ("undefined", "undefined", "unreachable", "unreachable"), who + " frame: handler road and bridge")
        if any(s == 200 for s in r["fetch"]):
            raise AssertionError("%s frame got an answer on the fetch road: %r" % (who, r["fetch"]))
    eq(reports["top"]["list"], ok([]), "nothing was stored by the frames")
    eq(reports["top"]["own"], ok(None), "the top document still calls")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_replaced_globals_learn_nothing_of_the_key(h):
    h.hosted.set_page("/workspace", SPY + """
      (async () => {
        const inv = (c, a) => settle(window.morvane.invoke(c, a));
        const set = await inv('store_set', {ns: 'g', key: 'k', value: 'v'});
        const get = await inv('store_get', {ns: 'g', key: 'k'});
        const seenText = everything();
        report({set: set, get: get, seen: seenText, webkit: typeof window.webkit});
      })();""")
    c = h.start()
    r = h.hosted.wait_report()
    key = harness.launch_key(c)
    eq((r["set"], r["get"], r["webkit"]), (ok(None), ok("v"), "undefined"), "calls with replaced globals")
    if "event morvane-bridge-call" not in r["seen"] or "store_set" not in r["seen"]:
        raise AssertionError("the spy saw nothing of the calls: " + r["seen"][:400])
    if key in r["seen"] or key.upper() in r["seen"]:
        raise AssertionError("the page learnt the launch key")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_foreign_page_after_the_hosted_one_has_no_key(h):
    foreign = "http://127.0.0.1:%d/foreign" % h.foreign.port
    h.hosted.set_page("/workspace", """
      settle(window.morvane.invoke('store_set', {ns: 'f', key: 'k', value: 'hosted'})).then((r) =>
        report({hosted: r}).then(() => { location.href = %s; }));""" % json.dumps(foreign))
    h.foreign.set_page("/foreign", SPY + """
      (async () => {
        const inv = (c, a) => settle(window.morvane.invoke(c, a));
        const out = {get: await inv('store_get', {ns: 'f', key: 'k'}),
                     set: await inv('store_set', {ns: 'f', key: 'k', value: 'foreign'}),
                     check: await inv('plugin:updater|check', {}),
                     unknown: await inv('no_such_command', {}),
                     webkit: typeof window.webkit, origin: location.origin};
        out.seen = everything();
        report(out);
      })();""")
    c = h.start()
    eq(h.hosted.wait_report(), {"hosted": ok(None)}, "hosted page")
    r = h.foreign.wait_report()
    key = harness.launch_key(c)
    eq(r["get"], fail("Command store_get not allowed by ACL"), "foreign store_get")
    eq(r["set"], fail("Command store_set not allowed by ACL"), "foreign store_set")
    eq(r["check"], fail("Command plugin:updater|check not allowed by ACL"), "foreign updater check")
    eq(r["unknown"], fail("Command no_such_command not allowed by ACL"), "foreign unknown command")
    eq(r["webkit"], "undefined", "no handler in the page's world")
    if key in r["seen"]:
        raise AssertionError("the foreign document holds the launch key")
    if "event morvane-bridge-call" not in r["seen"]:
        raise AssertionError("the spy saw nothing of the calls")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")
    # The hosted value is untouched.
    h.hosted.set_page("/workspace", "settle(window.morvane.invoke('store_get', {ns: 'f', key: 'k'})).then(report);")
    c2 = h.start(data_home=c.data_home)
    eq(h.hosted.wait_report(), ok("hosted"), "value after the foreign page")
    c2.close_window()
    eq(c2.wait_exit(), 0, "exit code")


def test_progress_events_stay_with_their_document(h):
    import test_updater  # noqa: E402
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        installer = b"#!/bin/sh\nexit 0\n" + b"#" * (4 << 20)
        release.slow_files["/installer.sh"] = (installer, 32 << 10, 0.05)
        release.files["/client/latest.json"] = (json.dumps(test_updater.signed_release(h, installer, "0.1.11")).encode(),
                                                "application/json")
        foreign = "http://127.0.0.1:%d/foreign" % h.foreign.port
        h.hosted.set_page("/workspace", """
          (async () => {
            const inv = window.morvane.invoke;
            const check = await inv('plugin:updater|check', {});
            let left = false;
            const channel = window.morvane.listen((e) => {
              if (left || e.event !== 'Progress') return;
              left = true;
              report({progress: true, channel: channel}).then(() => { location.href = %s; });
            });
            inv('plugin:updater|download', {rid: check.rid, onEvent: channel});
          })();""" % json.dumps(foreign))
        h.foreign.set_page("/foreign", """
          const got = [];
          const ids = [];
          for (let i = 0; i < 64; i++) ids.push(window.morvane.listen((e) => got.push(e)));
          setTimeout(() => report({got: got, ids: ids.slice(0, 3)}), 5000);""")
        c = h.start()
        eq(h.hosted.wait_report(), {"progress": True, "channel": 1}, "hosted page saw progress")
        r = h.foreign.wait_report()
        eq(r["ids"], [1, 2, 3], "the foreign page holds the same channel ids")
        eq(r["got"], [], "events reaching the foreign page")
        if release.slow_done:
            raise AssertionError("the download ended before the foreign page stopped listening")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code")
    finally:
        release.close()


def test_progress_events_do_not_survive_a_reload(h):
    import test_updater  # noqa: E402
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        installer = b"#!/bin/sh\nexit 0\n" + b"#" * (4 << 20)
        release.slow_files["/installer.sh"] = (installer, 32 << 10, 0.05)
        release.files["/client/latest.json"] = (json.dumps(test_updater.signed_release(h, installer, "0.1.11")).encode(),
                                                "application/json")
        # The same page, of the same origin, before and after the reload: the
        # second document picks the same channel ids as the first.
        h.hosted.set_page("/workspace", """
          (async () => {
            if (sessionStorage.getItem('reloaded')) {
              const got = [];
              const ids = [];
              for (let i = 0; i < 64; i++) ids.push(window.morvane.listen((e) => got.push(e)));
              setTimeout(() => report({got: got, ids: ids.slice(0, 3)}), 5000);
              return;
            }
            const inv = window.morvane.invoke;
            const check = await inv('plugin:updater|check', {});
            let left = false;
            const channel = window.morvane.listen((e) => {
              if (left || e.event !== 'Progress') return;
              left = true;
              sessionStorage.setItem('reloaded', '1');
              report({progress: true, channel: channel}).then(() => location.reload());
            });
            inv('plugin:updater|download', {rid: check.rid, onEvent: channel});
          })();""")
        c = h.start()
        eq(h.hosted.wait_report(), {"progress": True, "channel": 1}, "first document saw progress")
        r = h.hosted.wait_report()
        eq(r["ids"], [1, 2, 3], "the reloaded document holds the same channel ids")
        eq(r["got"], [], "events reaching the reloaded document")
        if release.slow_done:
            raise AssertionError("the download ended before the reloaded page stopped listening")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code")
    finally:
        release.close()


if __name__ == "__main__":
    harness.main([
        test_subframes_with_the_key_run_nothing,
        test_replaced_globals_learn_nothing_of_the_key,
        test_foreign_page_after_the_hosted_one_has_no_key,
        test_progress_events_stay_with_their_document,
        test_progress_events_do_not_survive_a_reload,
    ])
