"""End-to-end tests of the real client: window, built-in pages, the page
bridge, the store, the access check and the exit and restart roads."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

ok = lambda v: {"ok": True, "value": v}  # noqa: E731
fail = lambda e: {"ok": False, "error": e, "isString": True}  # noqa: E731

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def wait_until(cond, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def close_and_expect_zero(client):
    client.close_window()
    eq(client.wait_exit(), 0, "exit code after closing the window")


def test_window_opens_on_workspace_and_closes(h):
    h.hosted.set_page("/workspace", "report({url: location.href, bridge: typeof window.morvane.invoke});")
    c = h.start()
    r = h.hosted.wait_report()
    eq(r, {"url": "https://localhost/workspace", "bridge": "function"}, "hosted page")
    wid = c.window_id()
    geo = subprocess.run(["xdotool", "getwindowgeometry", wid], env=h.x_env(), capture_output=True, text=True).stdout
    if "Geometry: 1100x760" not in geo:
        raise AssertionError("window geometry: " + geo)
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS", "WM_NAME"], env=h.x_env(),
                           capture_output=True, text=True).stdout
    if "minimum size: 360 by 600" not in hints or '"Morvane"' not in hints:
        raise AssertionError("window hints: " + hints)
    close_and_expect_zero(c)


def test_without_display_exits_101(h):
    c = h.start(display=False)
    eq(c.wait_exit(), 101, "exit code")
    err = c.stderr_text()
    if not err.startswith("failed to run Morvane: "):
        raise AssertionError("stderr: " + err)


def test_builtin_pages_carry_the_completed_policy(h):
    h.hosted.set_page("/workspace", "location.href = 'morvane://localhost/e2e/probe.html?port=%d';" % h.foreign.port)
    c = h.start()
    r = h.hosted.wait_report()
    eq(r.get("fetchError"), None, "fetch error")
    eq(r["origin"], "morvane://localhost", "built-in origin")
    if not r["indexType"].startswith("text/html"):
        raise AssertionError("index type " + r["indexType"])
    with open(os.path.join(SOURCE, "dist", "assets", "app.js"), "rb") as f:
        script = f.read()
    eq(r["jsText"].encode(), script, "script served byte for byte")
    digest = "'sha256-" + base64.b64encode(hashlib.sha256(script).digest()).decode() + "'"
    for csp in (r["csp1"], r["csp2"]):
        script_src = [d for d in csp.split("; ") if d.startswith("script-src ")][0]
        if digest not in script_src or "'nonce-" not in script_src:
            raise AssertionError("script-src lacks the hash or a nonce: " + script_src)
        if csp.count("'self'") < 1 or "frame-ancestors 'none'" not in csp or "ws:" in csp:
            raise AssertionError("policy: " + csp)
    nonce = lambda csp: re.search(r"'nonce-(\d+)'", csp).group(1)
    if nonce(r["csp1"]) == nonce(r["csp2"]):
        raise AssertionError("two servings share a nonce")
    eq(r["cssCsp"], None, "style sheet carries no policy")
    if not r["cssType"].startswith("text/css"):
        raise AssertionError("css type " + r["cssType"])
    # WebKit lets 'self' of morvane://localhost match https://localhost, the
    # test build's hosted host; production's hosted host is another name.
    for target, hits in (("https://127.0.0.1/outside-ip", h.hosted.hits),
                         ("http://127.0.0.1:%d/outside-http" % h.foreign.port, h.foreign.hits)):
        eq(r["outside"][target], "blocked", "connection to " + target)
        if target.rsplit("/", 1)[1] in [p.lstrip("/") for p in hits]:
            raise AssertionError(target + " was reached")
    eq(r["set"], {"ok": True, "value": None}, "store_set from a built-in page")
    eq(r["get"], {"ok": True, "value": "from built-in"}, "store_get from a built-in page")
    if not r["availability"]["ok"] or r["availability"]["value"]["executable_source"] != "unavailable":
        raise AssertionError("availability: %r" % r["availability"])
    close_and_expect_zero(c)


STORE_SCENARIO = """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  const out = {};
  out.set1 = await inv('store_set', {ns: 'n', key: 'b', value: 'quote " lf \\n ctl \\u0001'});
  out.set2 = await inv('store_set', {ns: 'n', key: 'a', value: 'x'});
  out.get = await inv('store_get', {ns: 'n', key: 'b'});
  out.missing = await inv('store_get', {ns: 'n', key: 'zz'});
  out.list = await inv('store_list', {ns: 'n'});
  out.del = await inv('store_delete', {ns: 'n', key: 'a'});
  out.list2 = await inv('store_list', {ns: 'n'});
  out.invalid = await inv('store_get', {ns: '', key: 'k'});
  out.noKey = await inv('store_get', {ns: 'n'});
  out.badType = await inv('store_set', {ns: 'n', key: 'k', value: 5});
  out.unknown = await inv('no_such_command', {});
  out.version = await inv('plugin:app|version', {});
  out.exit = await inv('plugin:process|exit', {code: 3});
  out.dialog = await inv('plugin:dialog|message', {message: 'hi'});
  out.connector = await inv('workspace_cli_connector_status', {});
  // A lone surrogate cannot be JSON text: the body's fault is the answer.
  out.notJson = await inv('store_set', {ns: 'n', key: '\\ud800', value: 'v'});
  out.notJsonRefused = await inv('no_such_command', {key: '\\ud800'});
  // A call without the launch key: dropped, nothing runs.
  const raw = await fetch('ipc://localhost/store_set', {method: 'POST', headers: {'Content-Type': 'application/json'},
                          body: JSON.stringify({ns: 'n', key: 'nokey', value: 'v'})}).then(r => r.status, e => 'error');
  out.raw = raw;
  out.afterRaw = await inv('store_get', {ns: 'n', key: 'nokey'});
  out.set3 = await inv('store_set', {ns: 'keep', key: 'k', value: 'kept'});
  report(out);
})();
"""


def test_store_round_trip_and_refusals(h):
    h.hosted.set_page("/workspace", STORE_SCENARIO)
    c = h.start()
    r = h.hosted.wait_report()
    eq(r["set1"], ok(None), "store_set")
    eq(r["get"], ok('quote " lf \n ctl \u0001'), "store_get")
    eq(r["missing"], ok(None), "store_get of a missing key")
    eq(r["list"], ok([["a", "x"], ["b", 'quote " lf \n ctl \u0001']]), "store_list")
    eq(r["del"], ok(None), "store_delete")
    eq(r["list2"], ok([["b", 'quote " lf \n ctl \u0001']]), "store_list after delete")
    eq(r["invalid"], fail("store_invalid_key"), "bare code rejection")
    eq(r["noKey"], fail("invalid args `key` for command `store_get`: command store_get missing required key key"),
       "missing argument")
    eq(r["badType"], fail("invalid args `value` for command `store_set`: invalid type: integer `5`, expected a string"),
       "wrong argument type")
    eq(r["unknown"], fail("Command no_such_command not allowed by ACL"), "unknown name")
    eq(r["version"], ok("0.1.10"), "version")
    eq(r["exit"], fail("Command plugin:process|exit not allowed by ACL"), "process exit")
    eq(r["dialog"], fail("Command plugin:dialog|message not allowed by ACL"), "dialog message")
    eq(r["connector"], ok({"state": "stopped", "error": None}), "connector status")
    eq((r["notJson"]["ok"], r["notJson"]["isString"]), (False, True), "a body that is not JSON")
    if not r["notJson"]["error"].startswith("invalid JSON arguments for command `store_set`: ") or \
            "surrogate" not in r["notJson"]["error"]:
        raise AssertionError("fault text: %r" % r["notJson"]["error"])
    eq(r["notJsonRefused"], fail("Command no_such_command not allowed by ACL"), "the access check comes first")
    eq(r["raw"], 204, "call without the key")
    eq(r["afterRaw"], ok(None), "nothing stored by the keyless call")
    close_and_expect_zero(c)
    # The store survives the process.
    h.hosted.set_page("/workspace", "settle(window.morvane.invoke('store_get', {ns: 'keep', key: 'k'})).then(report);")
    c2 = h.start(data_home=c.data_home)
    eq(h.hosted.wait_report(), ok("kept"), "value after a new start")
    close_and_expect_zero(c2)


DEEP_BODY_SCENARIO = harness.RAW_CALL + """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  // The page's half of the bridge writes every call with its own JSON
  // writer, which no page value makes nest this deep; a page can still hand
  // the sending half any text itself, as here: 100,000 nested arrays, and
  // objects, as the arguments of store_get.
  const raw = rawCall;
  const depth = 100000;
  const out = {};
  out.deep = await raw('store_get', '['.repeat(depth) + ']'.repeat(depth));
  out.deepObject = await raw('store_get', '{"ns":'.repeat(depth) + '1' + '}'.repeat(depth));
  out.after = await inv('store_set', {ns: 'n', key: 'k', value: 'v'});
  out.get = await inv('store_get', {ns: 'n', key: 'k'});
  report(out);
})();
"""


def test_deeply_nested_body_answers_missing_argument(h):
    h.hosted.set_page("/workspace", DEEP_BODY_SCENARIO)
    c = h.start()
    r = h.hosted.wait_report()
    missing = "invalid args `ns` for command `store_get`: command store_get missing required key ns"
    eq(r["deep"], {"kind": "e", "value": missing}, "a body nested too deep")
    eq(r["deepObject"], {"kind": "e", "value": missing}, "a body of nested objects")
    eq(r["after"], {"ok": True, "value": None}, "the client keeps answering")
    eq(r["get"], {"ok": True, "value": "v"}, "and its store works")
    close_and_expect_zero(c)


# Byte arguments are the one kind of call that goes by the custom scheme:
# the message handler's road drops them unanswered, so an answer shows they
# took the scheme.
BYTES_SCENARIO = """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  report({view: await inv('store_get', new Uint8Array([0, 255, 10, 13])),
          buffer: await inv('store_set', new ArrayBuffer(3)),
          json: await inv('store_get', {ns: 'n', key: 'missing'})});
})();
"""


def test_byte_arguments_are_answered_through_the_scheme(h):
    h.hosted.set_page("/workspace", BYTES_SCENARIO)
    c = h.start()
    r = h.hosted.wait_report(timeout=120)
    eq(r["view"], fail("invalid args `ns` for command `store_get`: command store_get expected a value for key ns "
                       "but the IPC call used a bytes payload"), "a Uint8Array")
    eq(r["buffer"], fail("invalid args `ns` for command `store_set`: command store_set expected a value for key ns "
                         "but the IPC call used a bytes payload"), "an ArrayBuffer")
    eq(r["json"], {"ok": True, "value": None}, "a JSON call after them")
    close_and_expect_zero(c)


# Many calls made in one turn travel together, several messages of them:
# every call gets its own answer, a bad one among them included, and the
# same call id twice in one text runs once.
TOGETHER_SCENARIO = """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  const n = 45, sets = [], gets = [];
  for (let i = 0; i < n; i++) sets.push(inv('store_set', i === 20 ? {ns: 'n', key: 'k20'} : {ns: 'n', key: 'k' + i, value: 'v' + i}));
  const setAnswers = await Promise.all(sets);
  for (let i = 0; i < n; i++) gets.push(inv(i === 7 ? 'no_such_command' : 'store_get', {ns: 'n', key: 'k' + i}));
  const getAnswers = await Promise.all(gets);
  // One message whose first calls answer while it is handled (two reads, a
  // refusal) and whose fourth goes to a task: each keeps its own answer.
  const mixed = await Promise.all([inv('store_get', {ns: 'n', key: 'k1'}), inv('store_get', {ns: 'n', key: 'k2'}),
                                   inv('no_such_command', {}), inv('local_sandbox_status', {}),
                                   inv('store_get', {ns: 'n', key: 'k3'}), inv('store_get', {ns: 'n', key: 'k4'})]);
  // Two records with one call id in one forged text: the second is dropped.
  const answers = [];
  const listener = (event) => answers.push(event.detail);
  document.addEventListener('morvane-bridge-answer', listener);
  const body = JSON.stringify({ns: 'n', key: 'twice', value: 'x'});
  const one = 'j900001 9 ' + body.length + '\\n' + 'store_set' + body;
  document.dispatchEvent(new CustomEvent('morvane-bridge-call', {detail: one + one}));
  await new Promise((r) => setTimeout(r, 1000));
  document.removeEventListener('morvane-bridge-answer', listener);
  report({sets: setAnswers, gets: getAnswers, mixed: mixed, twice: answers.join('|')});
})();
"""


def test_calls_made_together_get_their_own_answers(h):
    h.hosted.set_page("/workspace", TOGETHER_SCENARIO)
    c = h.start()
    r = h.hosted.wait_report()
    missing = fail("invalid args `value` for command `store_set`: command store_set missing required key value")
    eq(r["sets"], [missing if i == 20 else ok(None) for i in range(45)], "the sets")
    eq(r["gets"], [fail("Command no_such_command not allowed by ACL") if i == 7 else ok(None if i == 20 else "v%d" % i)
                   for i in range(45)], "the gets")
    eq(r["mixed"][:3] + r["mixed"][4:], [ok("v1"), ok("v2"), fail("Command no_such_command not allowed by ACL"),
                                         ok("v3"), ok("v4")], "the calls of a message around a task's")
    eq(r["mixed"][3]["ok"] and sorted(r["mixed"][3]["value"]), ["docker", "images", "running"],
       "the task's answer: " + json.dumps(r["mixed"][3]))
    eq(r["twice"], "o900001 4\nnulld900001 0\n", "one call id twice in one text: one answer record each")
    close_and_expect_zero(c)


# Names no command has, each called with JSON and with byte arguments: the
# refusal names them as the page wrote them, on either road. (A path segment
# "." or ".." never reaches the client; a lone surrogate is no UTF-8.)
ODD_NAMES = [".", "..", "a\ud800b", "\udc00", "line\nfeed", "a/b?c#d%2E", "\u547d\u4ee4"]
NAMES_SCENARIO = """
const oddNames = async () => {
  const out = [];
  for (const name of %s) {
    out.push({json: await settle(window.morvane.invoke(name, {})),
              bytes: await settle(window.morvane.invoke(name, new Uint8Array([1])))});
  }
  return out;
};
""" % json.dumps(ODD_NAMES)


def expect_odd_names_refused(answers, who):
    eq([a["json"] for a in answers], [fail("Command %s not allowed by ACL" % n) for n in ODD_NAMES], who + ", JSON")
    eq([a["bytes"] for a in answers], [fail("Command %s not allowed by ACL" % n) for n in ODD_NAMES], who + ", bytes")


def test_foreign_origin_is_refused(h):
    # A document granted nothing holds no key: each of its calls, byte
    # arguments included, gets the access tables' refusal.
    h.foreign.set_page("/foreign", NAMES_SCENARIO + """
      (async () => {
        const inv = (c, a) => settle(window.morvane.invoke(c, a));
        report({origin: location.origin, r: await inv('store_get', {ns: 'n', key: 'k'}),
                status: await inv('local_sandbox_status', {}),
                statusBytes: await inv('local_sandbox_status', new Uint8Array([1])),
                setBytes: await inv('store_set', new ArrayBuffer(2)),
                names: await oddNames()});
      })();""")
    h.hosted.set_page("/workspace", "location.href = 'http://127.0.0.1:%d/foreign';" % h.foreign.port)
    c = h.start()
    r = h.foreign.wait_report()
    eq(r["r"], {"ok": False, "error": "Command store_get not allowed by ACL", "isString": True}, "foreign caller")
    eq(r["status"], fail("Command local_sandbox_status not allowed by ACL"), "JSON call")
    eq(r["statusBytes"], fail("Command local_sandbox_status not allowed by ACL"), "byte arguments")
    eq(r["setBytes"], fail("Command store_set not allowed by ACL"), "an ArrayBuffer")
    expect_odd_names_refused(r["names"], "a foreign page")
    close_and_expect_zero(c)


def test_command_names_reach_the_client_as_written(h):
    h.hosted.set_page("/workspace", NAMES_SCENARIO + """
      (async () => {
        const names = await oddNames();
        report({names: names, after: await settle(window.morvane.invoke('store_get', {ns: 'n', key: 'k'}))});
      })();""")
    c = h.start()
    r = h.hosted.wait_report()
    expect_odd_names_refused(r["names"], "the hosted page")
    eq(r["after"], ok(None), "a call after them")
    close_and_expect_zero(c)


CANNOT_SEND = "byte arguments cannot be sent from this page"

# A page its own policy sandboxes (an opaque origin): the client still
# answers its JSON calls, but its fetch carries the Origin "null", which the
# client cannot tell from a sandboxed frame's, so its byte arguments cannot be
# sent. Then a page whose policy allows no connection to the bridge's scheme:
# that binds the page's own scripts, not the bridge's script world, whose
# byte arguments are answered.
SANDBOXED_SCENARIO = """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  const out = {origin: String(self.origin)};
  out.set = await inv('store_set', {ns: 'n', key: 'k', value: 'v'});
  out.bytes = await inv('store_get', new Uint8Array([1]));
  out.together = await Promise.all([inv('store_get', {ns: 'n', key: 'k'}), inv('local_sandbox_status', new Uint8Array(0))]);
  // A text of its own to the sending half, its arguments holding the
  // separator of the handler's records.
  out.forged = await new Promise((resolve) => {
    document.addEventListener('morvane-bridge-answer', function on(event) {
      const d = event.detail;
      if (!d.startsWith('e900001 ')) return;
      document.removeEventListener('morvane-bridge-answer', on);
      resolve(JSON.parse(d.slice(d.indexOf('\\n') + 1)));
    });
    const body = '["' + String.fromCharCode(0x1e) + '"]';
    document.dispatchEvent(new CustomEvent('morvane-bridge-call',
        {detail: 'j900001 9 ' + body.length + '\\n' + 'store_get' + body}));
  });
  report(out).catch(() => {}).then(() => { location.href = '/strict'; });
})();
"""
STRICT_SCENARIO = """
(async () => {
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  const own = await fetch('ipc://localhost/store_get', {method: 'POST'}).then((r) => r.status, (e) => 'blocked');
  report({own: own, first: await inv('store_get', new Uint8Array([1])),
          second: await inv('store_set', new Uint8Array([2])),
          json: await inv('store_get', {ns: 'n', key: 'k'})});
})();
"""


def test_calls_that_cannot_be_sent_are_rejected(h):
    h.hosted.set_page("/workspace", SANDBOXED_SCENARIO)
    h.hosted.page_headers["/workspace"] = {"Content-Security-Policy": "sandbox allow-scripts"}
    h.hosted.set_page("/strict", STRICT_SCENARIO)
    h.hosted.page_headers["/strict"] = {"Content-Security-Policy": "connect-src 'self'"}
    c = h.start()
    r = h.hosted.wait_report()
    eq(r["origin"], "null", "a sandboxed page's origin")
    eq(r["set"], ok(None), "its JSON call")
    eq(r["bytes"], fail(CANNOT_SEND), "its byte arguments")
    eq(r["together"], [ok("v"), fail(CANNOT_SEND)], "JSON and bytes made together")
    eq(r["forged"], "the bridge could not send the call", "a record the handler's text cannot hold")
    r = h.hosted.wait_report()
    eq(r["own"], "blocked", "the page's own fetch to the scheme")
    bytes_payload = ("invalid args `ns` for command `%s`: command %s expected a value for key ns but the IPC call "
                     "used a bytes payload")
    eq((r["first"], r["second"]), (fail(bytes_payload % ("store_get", "store_get")),
                                   fail(bytes_payload % ("store_set", "store_set"))), "byte arguments")
    eq(r["json"], ok("v"), "its JSON call")
    close_and_expect_zero(c)


def test_sigterm_takes_the_exit_road(h):
    h.hosted.set_page("/workspace", "report({ready: true});")
    c = h.start()
    h.hosted.wait_report()
    c.proc.send_signal(signal.SIGTERM)
    eq(c.wait_exit(), 0, "exit code after SIGTERM")


def wait_for_first_instruction(pid, timeout=10):
    """Returns once the new program of `pid` has run its first instructions,
    which block SIGHUP, SIGINT and SIGTERM. (A signal that comes while the
    kernel is still inside the exec itself, before any instruction of the new
    program, ends any program; Popen may return that early.)"""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("SigBlk:") and int(line.split()[1], 16) & 0x4003 == 0x4003:
                        return
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.0001)
    raise AssertionError("the client never blocked the exit signals")


def test_signals_at_start_take_the_exit_road(h):
    # From the first instruction on, start-up included: the launcher blocks
    # the signals before the dynamic loader of the client runs, and the
    # client takes them over once its loop exists.
    h.hosted.set_page("/workspace", "report({ready: true});")
    for sig, delay in ((signal.SIGTERM, 0), (signal.SIGTERM, 0.05), (signal.SIGTERM, 0.2),
                       (signal.SIGINT, 0), (signal.SIGINT, 0.05), (signal.SIGHUP, 0), (signal.SIGHUP, 0.2)):
        c = h.start()
        if delay:
            time.sleep(delay)
        else:
            wait_for_first_instruction(c.proc.pid)
        c.proc.send_signal(sig)
        eq(c.wait_exit(), 0, "exit code after %s at %d ms" % (sig.name, delay * 1000))
    # Also once the window and page are up.
    c = h.start()
    h.hosted.wait_report()
    c.proc.send_signal(signal.SIGHUP)
    eq(c.wait_exit(), 0, "exit code after SIGHUP on a loaded page")


def test_restart_starts_a_new_process(h):
    marker = "--e2e-restart-marker-%d" % os.getpid()
    h.hosted.set_page("/workspace", """
      report({pid: 'first'}).then(() => settle(window.morvane.invoke('plugin:process|restart', {})));""")
    c = h.start(args=[marker, "second-arg"])
    eq(h.hosted.wait_report(), {"pid": "first"}, "first page")
    eq(c.wait_exit(), 0, "old process exit code")
    h.hosted.set_page("/workspace", "report({pid: 'second'});")
    # The new process is no child of ours: find it by its arguments.
    found = []

    def new_process():
        out = subprocess.run(["pgrep", "-f", "--", marker], capture_output=True, text=True).stdout.split()
        found[:] = [p for p in out if int(p) != c.proc.pid]
        return bool(found)

    wait_until(new_process, what="the restarted client")
    pid = int(found[0])
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        args = f.read().split(b"\0")[:-1]
    eq([a.decode() for a in args[1:]], [marker, "second-arg"], "arguments of the new process")
    eq(os.path.realpath(args[0].decode()), os.path.realpath(h.client), "executable of the new process")
    h.hosted.wait_report(running=lambda: os.path.exists("/proc/%d" % pid))
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z",
               what="the restarted client to end")


def test_failed_relaunch_is_reported(h):
    # A client whose executable is gone by the time it restarts cannot start
    # again: that is reported and the process ends with 101.
    folder = h.temp_folder("morvane-relaunch-")
    copy = os.path.join(folder, "morvane-client")
    shutil.copy2(h.client, copy)
    shutil.copy2(os.path.join(os.path.dirname(h.client), "morvane-client-gtk"), folder)
    h.hosted.set_page("/workspace", "report({}).then(() => window.morvane.invoke('plugin:process|restart', {}));")
    h.client = copy
    c = h.start()
    h.hosted.wait_report()
    os.unlink(copy)
    eq(c.wait_exit(), 101, "exit code of a failed relaunch")
    if "failed to restart Morvane: " not in c.stderr_text():
        raise AssertionError("stderr: " + c.stderr_text())


if __name__ == "__main__":
    harness.main([
        test_window_opens_on_workspace_and_closes,
        test_without_display_exits_101,
        test_builtin_pages_carry_the_completed_policy,
        test_store_round_trip_and_refusals,
        test_deeply_nested_body_answers_missing_argument,
        test_byte_arguments_are_answered_through_the_scheme,
        test_calls_made_together_get_their_own_answers,
        test_foreign_origin_is_refused,
        test_command_names_reach_the_client_as_written,
        test_calls_that_cannot_be_sent_are_rejected,
        test_sigterm_takes_the_exit_road,
        test_signals_at_start_take_the_exit_road,
        test_restart_starts_a_new_process,
        test_failed_relaunch_is_reported,
    ])
