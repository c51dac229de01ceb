"""End-to-end tests of the trusted-configuration import and of configure:
the real client with the fake companion program beside it, the calls made
from the hosted page through the real bridge, the real GTK file picker and
consent dialogs driven with xdotool. A screenshot of each consent dialog's
window is kept in the folder named by MORVANE_E2E_ARTEFACTS."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_consent import ARTEFACTS, history, window_titles, xdo  # noqa: E402
from test_workspace_cli import setup_client_folder  # noqa: E402

PICKER_TITLE = "Morvane · 选择本机可信配置 JSON（不要选择陌生文件）"
IMPORT_TITLE = "Morvane · 导入本机可信配置"
CONFIGURE_TITLE = "Morvane · 修改本机配置"

KEY = "sk-e2e-" + "K" * 24 + "-0123456789"

# Step n waits for /step<n>, makes the call the test put at /call<n> and
# reports its outcome and how long it took.
STEPS_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let n = 1; ; n++) {
    while ((await fetch('/step' + n).then(r => r.status, e => 0)) !== 200) await sleep(50);
    const call = await fetch('/call' + n).then(r => r.json());
    const t0 = performance.now();
    const r = await settle(window.morvane.invoke(call.command, call.args));
    await report({step: n, r: r, ms: performance.now() - t0});
  }
})();
"""

ok = lambda v: {"ok": True, "value": v}  # noqa: E731
fail = lambda e: {"ok": False, "error": e, "isString": True}  # noqa: E731


def desktop_key_variable(endpoint_name):
    return "MORVANE_DESKTOP_KEY_" + hashlib.sha256(endpoint_name.encode()).hexdigest().upper()


def status_answer(endpoints=()):
    data = {"version": 1, "id": "ws-e2e", "name": "E2E \u5de5\u4f5c\u533a", "root": "/home/e2e/work",
            "allowed_capabilities": [], "linked": False, "endpoints": list(endpoints)}
    return {"ok": True, "data": data}


def start(h, status=None):
    """The client with the fake beside it: a status run answers `status`, a
    configure run (plain or merging) a status built from what it read."""
    data_home, config = setup_client_folder(h)
    with open(os.path.join(config, "status.json"), "w") as f:
        json.dump(status or status_answer(), f)
    with open(os.path.join(config, "fake-scenario.txt"), "w") as f:
        f.write("stdout_file=status.json\nconfigure_status=1\nstatus_id=ws-e2e\n"
                "status_name=E2E \u5de5\u4f5c\u533a\nstatus_root=/home/e2e/work\n")
    h.hosted.set_page("/workspace", STEPS_PAGE)
    c = h.start(data_home=data_home)
    c.window_id()
    h.steps = 0
    return c, config, data_home


def call(h, command, args=None):
    h.steps += 1
    h.hosted.files["/call%d" % h.steps] = (json.dumps({"command": command, "args": args or {}}),
                                           "application/json")
    h.hosted.pages["/step%d" % h.steps] = "go"


def answer(h, timeout=60):
    r = h.hosted.wait_report(timeout=timeout)
    eq(r["step"], h.steps, "the step answered")
    return r


def find_window(h, title, timeout=40):
    """The visible window titled `title` (its _NET_WM_NAME read with xprop:
    xdotool's search by a non-ASCII name matches every window of the
    client, hidden ones included); fails early when the page got its answer
    instead."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for xid, name in window_titles(h).items():
            if name == title:
                return xid
        if not h.hosted.reports.empty():
            raise AssertionError("no window %r; the page got %r" % (title, h.hosted.reports.get()))
        time.sleep(0.3)
    raise AssertionError("no window titled %r; visible: %r" % (title, list(window_titles(h).values())))


def wait_gone(h, xid, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if xid not in window_titles(h):
            return
        time.sleep(0.2)
    raise AssertionError("window %s still shown" % xid)


def focus(h, xid, timeout=20):
    """Gives `xid` the keyboard focus and waits until it has it: keys typed
    with xdotool go to whichever window has the focus."""
    deadline = time.time() + timeout
    while True:
        xdo(h, "windowfocus", "--sync", xid)
        time.sleep(0.3)
        now = subprocess.run(["xdotool", "getwindowfocus"], env=h.x_env(), capture_output=True,
                             text=True).stdout.strip()
        if now.isdigit() and int(now) == int(xid, 16):
            return
        if time.time() > deadline:
            raise AssertionError("window %s never got the keyboard focus (%s has it)" % (xid, now))


def pick(h, path, shot):
    """Types `path` into the open-file picker's location field and chooses
    it; the screen as it was before Return is kept as `shot`."""
    picker = find_window(h, PICKER_TITLE)
    focus(h, picker)
    xdo(h, "key", "ctrl+l")
    time.sleep(0.5)
    xdo(h, "type", "--delay", "20", path)
    time.sleep(0.5)
    os.makedirs(ARTEFACTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(ARTEFACTS, shot)], env=h.x_env(), check=True,
                   timeout=30)
    xdo(h, "key", "Return")
    wait_gone(h, picker)


def png_size_and_colours(path):
    """(width, height, number of distinct byte values in the pixel rows) of a PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    at, width, height, idat = 8, 0, 0, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", chunk[:8])
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    return width, height, len(set(zlib.decompress(idat)))


def window_size(h, xid):
    out = subprocess.run(["xwininfo", "-id", xid], env=h.x_env(), capture_output=True, text=True).stdout
    size = {}
    for line in out.splitlines():
        k, _, v = line.strip().partition(":")
        if k in ("Width", "Height"):
            size[k] = int(v)
    return size["Width"], size["Height"]


def screenshot_window(h, xid, name):
    """A PNG of the window alone, kept as an artefact; it must show the
    window at its size and not be one flat colour."""
    os.makedirs(ARTEFACTS, exist_ok=True)
    path = os.path.join(ARTEFACTS, name)
    subprocess.run(["import", "-window", xid, path], env=h.x_env(), check=True, timeout=30)
    width, height, colours = png_size_and_colours(path)
    eq((width, height), window_size(h, xid), "the screenshot's size is the dialog's")
    if colours < 3:
        raise AssertionError("the screenshot %s is blank" % path)
    print("screenshot: " + path, flush=True)


def accept(h, xid):
    """Presses the consent dialog's accept button, once the dialog has the
    keyboard focus. Within it the focus starts on "取消", the default button;
    Tab moves it to the accept button beside it and Return presses that."""
    focus(h, xid)
    xdo(h, "key", "--delay", "150", "Tab", "Return")


def close_main(h, c):
    """Closes the visible main window: a picker leaves unmapped windows of
    the client behind that xdotool's search by name also finds."""
    subprocess.run([h.wm_close, find_window(h, "Morvane")], env=h.x_env(), check=True, timeout=20)
    eq(c.wait_exit(), 0, "exit code")


def runs(config):
    return [op for op, _ in history(config)]


def run_record(config, op):
    """The recorded lines of the last run of `op`."""
    found = [lines for o, lines in history(config) if o == op]
    if not found:
        raise AssertionError("no %r run; the runs were %r" % (op, runs(config)))
    out = {}
    for k, v in found[-1]:
        out.setdefault(k, []).append(v)
    return out


def unescape_record(text):
    return text.replace("\\n", "\n").replace("\\\\", "\\")


def test_import_from_the_picker_keeps_the_key_for_this_session(h):
    variable = desktop_key_variable("main")
    # A later status run reports the endpoint as the import left it.
    c, config, data_home = start(h, status_answer([{"name": "main", "model": "m-1",
                                                    "base_url": "https://api.example/v1",
                                                    "api_key_env": variable}]))
    trusted = os.path.join(data_home, "trusted config.json")
    with open(trusted, "w", encoding="utf-8") as f:
        json.dump({"endpoints": [{"name": "main", "base_url": "https://api.example/v1", "model": "m-1",
                                  "api_key": KEY},
                                 ["spare", "https://spare.example/v1", "m-2"]],
                   "plugins": ["/opt/plugins/alpha"]}, f, ensure_ascii=False)

    call(h, "workspace_cli_import")
    pick(h, trusted, "picker-import.png")
    consent = find_window(h, IMPORT_TITLE)
    eq(runs(config), ["workspace status"], "runs while the consent is open")
    time.sleep(0.5)
    screenshot_window(h, consent, "consent-import.png")
    accept(h, consent)
    r = answer(h)
    eq(r["r"]["ok"], True, "the import answered %r" % (r["r"],))
    eq([(e["name"], e["base_origin"], e["requires_key"], e["key_available"]) for e in r["r"]["value"]["endpoints"]],
       [("main", "https://api.example", True, True), ("spare", "https://spare.example", False, False)],
       "the endpoints after the import")
    eq(r["r"]["value"]["plugins"], ["alpha"], "the plugins after the import")

    eq(runs(config), ["workspace status", "workspace configure"], "one plain configure after the status")
    rec = run_record(config, "workspace configure")
    document = ('{"endpoints":[{"api_key_env":"%s","base_url":"https://api.example/v1","model":"m-1",'
                '"name":"main"},{"api_key_env":"","base_url":"https://spare.example/v1","model":"m-2",'
                '"name":"spare"}],"plugins":["/opt/plugins/alpha"]}' % variable)
    eq(unescape_record(rec["stdin_data"][0]), document, "the configure run's standard input")
    for op, lines in history(config):
        for k, v in lines:
            if KEY in v or "KKKK" in v:
                raise AssertionError("the key appears in %s of the %r run" % (k, op))
    if KEY in json.dumps(r):
        raise AssertionError("the key reached the page")

    # The key stays with the client for this run: a later status sees it.
    call(h, "workspace_cli_status")
    r = answer(h)
    eq([(e["name"], e["key_available"]) for e in r["r"]["value"]["endpoints"]], [("main", True)],
       "the key after a later status")
    close_main(h, c)


def test_fifo_typed_into_the_picker_is_refused_at_once(h):
    c, config, data_home = start(h)
    fifo = os.path.join(data_home, "pipe.json")
    os.mkfifo(fifo)

    call(h, "workspace_cli_import")
    pick(h, fifo, "picker-fifo.png")
    picked = time.time()
    r = answer(h, timeout=30)
    eq(r["r"], fail("workspace_cli_invalid_import"), "a FIFO")
    if time.time() - picked > 10:
        raise AssertionError("the FIFO was answered %.1f s after it was chosen" % (time.time() - picked))
    eq(runs(config), ["workspace status"], "nothing runs after the FIFO")

    # Nobody ever opened the FIFO for writing, and the client still answers.
    call(h, "workspace_cli_status")
    r = answer(h, timeout=30)
    eq(r["r"]["ok"], True, "a status after the FIFO: %r" % (r["r"],))
    eq(r["r"]["value"]["id"], "ws-e2e", "the status after the FIFO")
    close_main(h, c)


def test_configure_accepted_merges_the_draft(h):
    c, config, data_home = start(h)
    draft = {"endpoints": [{"name": "main", "base_url": "https://api.example/v2", "model": "\u6a21\u578b-2"},
                           ["backup", "https://backup.example/v1", "m-3"]],
             "plugins": ["/opt/plugins/\u63d2\u4ef6"]}

    call(h, "workspace_cli_configure", {"draft": draft})
    consent = find_window(h, CONFIGURE_TITLE)
    eq(runs(config), ["workspace status"], "runs while the consent is open")
    time.sleep(0.5)
    screenshot_window(h, consent, "consent-configure.png")
    accept(h, consent)
    r = answer(h)
    eq(r["r"]["ok"], True, "configure answered %r" % (r["r"],))
    eq([(e["name"], e["model"], e["base_origin"]) for e in r["r"]["value"]["endpoints"]],
       [("main", "\u6a21\u578b-2", "https://api.example"), ("backup", "m-3", "https://backup.example")],
       "the endpoints after the merge")

    eq(runs(config), ["workspace status", "workspace configure --merge"], "one merge after the status")
    rec = run_record(config, "workspace configure --merge")
    eq(unescape_record(rec["stdin_data"][0]),
       '{"endpoints":[{"base_url":"https://api.example/v2","model":"\u6a21\u578b-2","name":"main"},'
       '{"base_url":"https://backup.example/v1","model":"m-3","name":"backup"}],'
       '"plugins":["/opt/plugins/\u63d2\u4ef6"]}', "the merge input")
    close_main(h, c)


if __name__ == "__main__":
    harness.main([
        test_import_from_the_picker_keeps_the_key_for_this_session,
        test_fifo_typed_into_the_picker_is_refused_at_once,
        test_configure_accepted_merges_the_draft,
    ])
