"""End-to-end attacks on the page bridge of the real client: subframes that
hold the launch key, messages of the bridge's own world with a wrong key or
another document's number, a page that replaces the globals the bridge uses, a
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

# A frame handed the key sends exactly what the bridge's world sends, on
# every road, for every document number the top page may have: the message
# handler's text, POST ipc://localhost/<command> with all the bridge's
# headers and both content types, the page half's own call records on the
# frame's own document, and a call through the parent's bridge. It reports
# what came back, then tells the top document it is done.
ATTACK_FRAME = r"""
(async () => {
  const KEY = %(key)s;
  const who = new URLSearchParams(location.search).get('who');
  const base = who === 'sandboxed' ? 1000 : 2000;  // call ids no call of the top document has
  const out = {who: who, origin: String(self.origin), webkit: typeof window.webkit, morvane: typeof window.morvane};
  const answers = [];
  document.addEventListener('morvane-bridge-answer', (e) => answers.push(String(e.detail)), true);
  document.addEventListener('morvane-bridge-event', (e) => answers.push(String(e.detail)), true);
  const body = JSON.stringify({ns: 'attack', key: 'k', value: who});
  const eventBody = JSON.stringify({ns: 'attack', key: 'event', value: who});
  // As the page's half writes them: a JSON call, then a byte call.
  document.dispatchEvent(new CustomEvent('morvane-bridge-call', {detail:
      'j1 9 ' + eventBody.length + '\n' + 'store_set' + eventBody + 'b2 9 3\nstore_get\x00\x01\x02'}));
  const sentAt = Date.now();
  try {
    for (let doc = 0; doc <= 8; doc++) {
      await window.webkit.messageHandlers.morvane.postMessage(
          doc + '\n' + KEY + '\n' + doc + ':' + (base + 99) + '\nstore_set\n' + body);
    }
    out.handler = 'sent';
  } catch (e) { out.handler = 'unreachable'; }
  try { await parent.morvane.invoke('store_set', {ns: 'attack', key: 'p', value: who}); out.parent = 'called'; }
  catch (e) { out.parent = 'unreachable'; }
  out.fetch = [];
  let n = base;
  for (let doc = 0; doc <= 8; doc++) {
    for (const type of ['application/json', 'application/octet-stream']) {
      const status = await fetch('ipc://localhost/store_set', {
        method: 'POST',
        headers: {'Content-Type': type, 'Morvane-Invoke-Key': KEY, 'Morvane-Document': String(doc),
                  'Morvane-Call-Id': doc + ':' + (n++), 'Morvane-Command': 'store_set'},
        body: type === 'application/json' ? body : new TextEncoder().encode(body)}).then((r) => r.status,
                                                                                         (e) => 'failed');
      out.fetch.push(doc + ' ' + type + ' ' + status);
    }
  }
  // A world of the bridge in this frame would have answered its records by
  // now: its introduction takes one round, a retried one about five seconds.
  await new Promise((r) => setTimeout(r, Math.max(0, 6000 - (Date.now() - sentAt))));
  out.answers = answers;
  await fetch('https://localhost/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(out)});
  parent.postMessage({done: who}, '*');
})();
"""


def test_subframes_with_the_key_run_nothing(h):
    c = None
    h.hosted.set_page_later("/attack-frame", lambda: ATTACK_FRAME % {"key": json.dumps(harness.launch_key(c))})
    h.hosted.set_page("/workspace", """
      (async () => {
        const inv = (c, a) => Promise.race([settle(window.morvane.invoke(c, a)), timeout(30000)]);
        // The top document introduces itself first: the frames attack while
        // it has a current document number.
        const before = await inv('store_set', {ns: 'top', key: 'before', value: 'v'});
        const done = [];
        const framesDone = new Promise((resolve) => addEventListener('message', (e) => {
          if (e.data && e.data.done) done.push(e.data.done);
          if (done.length === 2) resolve();
        }));
        const sandboxed = document.createElement('iframe');
        sandboxed.setAttribute('sandbox', 'allow-scripts');
        sandboxed.src = '/attack-frame?who=sandboxed';
        const cross = document.createElement('iframe');
        cross.src = 'https://127.0.0.1/attack-frame?who=cross-origin';
        document.body.append(sandboxed, cross);
        await Promise.race([framesDone, timeout(80000)]);
        // The top document still calls, once the frames are done.
        const [list, own, get] = await Promise.all([inv('store_list', {ns: 'attack'}),
                                                    inv('store_set', {ns: 'top', key: 'k', value: 'v'}),
                                                    inv('store_get', {ns: 'top', key: 'before'})]);
        report({top: true, before: before, done: done.sort(), list: list, own: own, get: get});
      })();""")
    c = h.start()
    reports = {}
    for _ in range(3):
        try:
            r = h.hosted.wait_report()
        except AssertionError as e:
            raise AssertionError("%s; reports so far: %r" % (e, reports))
        reports["top" if r.get("top") else r["who"]] = r
    eq(reports["top"]["before"], ok(None), "the top document's first call")
    eq(reports["top"]["done"], ["cross-origin", "sandboxed"], "frames that finished their attack")
    eq(reports["top"]["list"], ok([]), "nothing was stored by the frames")
    eq((reports["top"]["own"], reports["top"]["get"]), (ok(None), ok("v")), "the top document still calls")
    for who, origin in (("sandboxed", "null"), ("cross-origin", "https://127.0.0.1")):
        r = reports[who]
        eq(r["origin"], origin, who + " frame's origin")
        eq((r["webkit"], r["morvane"], r["handler"], r["parent"]),
           ("undefined", "undefined", "unreachable", "unreachable"), who + " frame: handler road and bridge")
        # Every forged request reached the client, which dropped it: 204.
        eq(r["fetch"], ["%d %s 204" % (doc, t) for doc in range(9)
                        for t in ("application/json", "application/octet-stream")], who + " frame's fetch road")
        eq(r["answers"], [], who + " frame's own call records")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


# The bridge's own world holds the message handler and the key, and no page
# script can enter it; a probe that the test build puts there (tests/hooks)
# sends what the page asks. A message or fetch with a wrong key, or stamped
# with a document number that is not the current one (one of a document
# before a reload among them), is refused; the same with the right key and
# number runs. A call of a command the page is not granted answers its
# refusal on either road with its body never read, however long its body
# would take to read: the client's log of the calls whose arguments it read
# holds only the calls that ran.
WORLD_PROBE_PAGE = r"""
const KEY = %(key)s;
function probe(steps) {
  return new Promise((resolve) => {
    document.addEventListener('morvane-e2e-probe-done', (e) => resolve(JSON.parse(e.detail)), {once: true});
    document.dispatchEvent(new CustomEvent('morvane-e2e-probe', {detail: JSON.stringify(steps)}));
  });
}
// One call as the bridge's world writes it, and its fetch.
const stored = (value) => JSON.stringify({ns: 'probe', key: value, value: 'v'});
const message = (doc, key, id, value, command = 'store_set', body = stored(value)) =>
    doc + '\n' + key + '\n' + id + '\n' + command + '\n' + body;
const fetched = (doc, key, id, value, type, command = 'store_set', body = stored(value)) => ({command: command, body: body,
    headers: {'Content-Type': type || 'application/json', 'Morvane-Invoke-Key': key, 'Morvane-Document': String(doc),
              'Morvane-Call-Id': id, 'Morvane-Command': command}});
// The arguments of the refused calls: 200,000 arrays opened, never closed.
const UNREAD = '{"ns":' + '['.repeat(200000);
async function hello() {
  for (let i = 0; i < 400; i++) {
    const r = JSON.parse((await probe(['hello\n' + location.href]))[0]);
    if (!r.retry) return r;
    await new Promise((r) => setTimeout(r, 25));
  }
  return {retry: 'for good'};
}
(async () => {
  const site = await hello();
  const doc = site.doc;
  const before = sessionStorage.getItem('doc');
  if (before === null) {
    const flip = KEY.slice(0, -1) + (KEY.slice(-1) === '0' ? '1' : '0');
    const wrong = {flipped: flip, upper: KEY.toUpperCase(), short: KEY.slice(0, -1), long: KEY + '0', empty: ''};
    const steps = [], names = [];
    for (const [name, key] of Object.entries(wrong)) {
      names.push('message, key ' + name, 'fetch, key ' + name);
      steps.push(message(doc, key, doc + ':' + names.length, 'key-' + name),
                 fetched(doc, key, doc + ':f' + names.length, 'key-' + name));
    }
    for (const [name, d] of [['none', 0], ['next', doc + 1], ['text', 'x' + doc]]) {
      names.push('message, document ' + name, 'fetch, document ' + name);
      steps.push(message(d, KEY, doc + ':d' + names.length, 'doc-' + name),
                 fetched(d, KEY, doc + ':g' + names.length, 'doc-' + name));
    }
    names.push('message, refused', 'fetch, refused', 'fetch, refused bytes');
    steps.push(message(doc, KEY, doc + ':u1', '', 'no_such_command', UNREAD),
               fetched(doc, KEY, doc + ':u2', '', 'application/json', 'no_such_command', UNREAD),
               fetched(doc, KEY, doc + ':u3', '', 'application/octet-stream', 'no_such_command', UNREAD));
    names.push('message, current', 'fetch, current');
    steps.push(message(doc, KEY, doc + ':m', 'first'), fetched(doc, KEY, doc + ':n', 'first-fetched'));
    const answers = await probe(steps);
    const out = {};
    names.forEach((n, i) => { out[n] = answers[i]; });
    sessionStorage.setItem('doc', String(doc));
    await report({first: true, site: site, answers: out});
    location.reload();
    return;
  }
  // After the reload: the first document's number, then this one's.
  const old = Number(before);
  const answers = await probe([message(old, KEY, old + ':r1', 'old'), fetched(old, KEY, old + ':r2', 'old-fetched'),
                               fetched(old, KEY, old + ':r3', 'old-bytes', 'application/octet-stream'),
                               message(doc, KEY, doc + ':r4', 'second'),
                               fetched(doc, KEY, doc + ':r5', 'second-fetched')]);
  // The page's own bridge introduces the page once more: the probe's
  // number is an earlier document's from then on.
  const list = await settle(window.morvane.invoke('store_list', {ns: 'probe'}));
  const superseded = await probe([message(doc, KEY, doc + ':r6', 'superseded'),
                                  fetched(doc, KEY, doc + ':r7', 'superseded-fetched')]);
  const after = await settle(window.morvane.invoke('store_list', {ns: 'probe'}));
  report({site: site, old: old, answers: answers, list: list, superseded: superseded, after: after});
})();
"""


def test_bridge_world_messages_with_a_wrong_key_or_another_document_are_refused(h):
    c = None
    h.hosted.set_page_later("/workspace", lambda: WORLD_PROBE_PAGE % {"key": json.dumps(harness.launch_key(c))})
    c = h.start(env={"MORVANE_E2E_WORLD_PROBE": "1", "MORVANE_E2E_PAYLOAD_LOG": "1"})
    key = harness.launch_key(c)
    first = h.hosted.wait_report()
    eq(first["site"].get("key"), key, "the key in the probe's introduction")
    refused_by_name = 'e"Command store_set not allowed by ACL"'
    expected = {}
    for name in ("flipped", "upper", "short", "long", "empty"):
        expected["message, key " + name] = refused_by_name if name == "empty" else "d"
        expected["fetch, key " + name] = "204 - "
    for name in ("none", "next", "text"):
        expected["message, document " + name] = "d"
        expected["fetch, document " + name] = "204 - "
    expected["message, refused"] = 'e"Command no_such_command not allowed by ACL"'
    expected["fetch, refused"] = expected["fetch, refused bytes"] = '200 error "Command no_such_command not allowed by ACL"'
    expected["message, current"] = "onull"
    expected["fetch, current"] = "200 ok null"
    eq(first["answers"], expected, "the first document's messages and fetches")
    second = h.hosted.wait_report()
    eq(second["old"], first["site"]["doc"], "the number the second document stamps on its first calls")
    eq(second["site"]["doc"], second["old"] + 1, "the second document's number")
    eq(second["answers"], ["d", "204 - ", "204 - ", "onull", "200 ok null"],
       "after the reload: the first document's number, then the second's")
    stored = ok([["first", "v"], ["first-fetched", "v"], ["second", "v"], ["second-fetched", "v"]])
    eq(second["list"], stored, "what the probe stored")
    eq(second["superseded"], ["d", "204 - "], "the probe's number once the page's bridge took a new one")
    eq(second["after"], stored, "the page's bridge still calls, and nothing more was stored")
    eq(harness.payloads_read(c), ["store_set"] * 4 + ["store_list"] * 2,
       "the calls whose arguments were read: those that ran, and no refused one")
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
        test_bridge_world_messages_with_a_wrong_key_or_another_document_are_refused,
        test_replaced_globals_learn_nothing_of_the_key,
        test_foreign_page_after_the_hosted_one_has_no_key,
        test_progress_events_stay_with_their_document,
        test_progress_events_do_not_survive_a_reload,
    ])
