"""End-to-end tests of the consent commands: the real client with the fake
companion program beside it, called from the hosted page through the real
bridge; the real GTK pickers and consent dialogs are driven with xdotool.
A screenshot of each consent dialog is kept as a test artefact in the
folder named by MORVANE_E2E_ARTEFACTS (the working folder by default)."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_workspace_cli import setup_client_folder  # noqa: E402

TOKEN = "e2e-token-" + "Q" * 30 + "-end"
ARTEFACTS = os.environ.get("MORVANE_E2E_ARTEFACTS", os.getcwd())

# Waits for /go, runs the call given in window.CALL and reports its outcome.
CALL_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  while ((await fetch('/go').then(r => r.status, e => 0)) !== 200) await sleep(50);
  const r = await settle(window.morvane.invoke(%s, %s));
  await report({r: r});
})();
"""

# Starts the call, then leaves for the foreign page once /leave is published.
LEAVING_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  while ((await fetch('/go').then(r => r.status, e => 0)) !== 200) await sleep(50);
  window.morvane.invoke(%s, %s);
  while ((await fetch('/leave').then(r => r.status, e => 0)) !== 200) await sleep(50);
  location.href = %s;
})();
"""


def status_data(root, name="E2E \u7a7a\u95f4", linked=False):
    return {"version": 1, "id": "ws-e2e", "name": name, "root": root, "allowed_capabilities": [],
            "linked": linked}


def write_scenario(config, root, name="E2E \u7a7a\u95f4"):
    with open(os.path.join(config, "status.json"), "w") as f:
        json.dump({"ok": True, "data": status_data(root, name)}, f)
    with open(os.path.join(config, "linked.json"), "w") as f:
        json.dump({"ok": True, "data": status_data(root, linked=True)}, f)
    with open(os.path.join(config, "init.json"), "w") as f:
        f.write('{"ok":true,"data":{"version":1,"id":"ws-e2e","name":"@NAME@","root":"@ROOT@"}}')
    with open(os.path.join(config, "fake-scenario.txt"), "w") as f:
        f.write("stdout_file=status.json\n"
                "[workspace link *]\nstdout_file=linked.json\n"
                "[workspace init *]\nstdout_file=init.json\nstdout_subst=1\n")


def history(config):
    """The fake's runs: [(operation, [(key, value), ...]), ...]."""
    runs = []
    path = os.path.join(config, "fake-history.txt")
    if not os.path.exists(path):
        return runs
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            if k == "run":
                runs.append((v, []))
            elif runs:
                runs[-1][1].append((k, v))
    return runs


def operations(config):
    return [op for op, _ in history(config)]


def window_titles(h):
    """The visible top-level windows and their _NET_WM_NAME, from xwininfo and xprop."""
    env = dict(h.x_env(), LC_ALL="C.UTF-8")
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    out = {}
    for line in tree.splitlines():
        words = line.split()
        if not words or not words[0].startswith("0x"):
            continue
        xid = words[0]
        state = subprocess.run(["xwininfo", "-id", xid], env=env, capture_output=True, text=True).stdout
        if "IsViewable" not in state:
            continue
        prop = subprocess.run(["xprop", "-id", xid, "_NET_WM_NAME"], env=env, capture_output=True,
                              text=True).stdout.strip()
        if "=" in prop:
            value = prop.split("=", 1)[1].strip()
            if value.startswith('"') and value.endswith('"'):
                value = value[1:-1]
            out[xid] = value.encode("latin-1", "backslashreplace").decode("unicode_escape").encode(
                "latin-1").decode("utf-8", "replace") if "\\" in value else value
    return out


def find_window(h, title, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for xid, name in window_titles(h).items():
            if name == title:
                return xid
        time.sleep(0.3)
    reports = []
    while not h.hosted.reports.empty():
        reports.append(h.hosted.reports.get())
    screenshot(h, "missing-window.png")
    raise AssertionError("no window titled %r; visible: %r; reports: %r" % (title, window_titles(h), reports))


def wait_gone(h, title, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if title not in window_titles(h).values():
            return
        time.sleep(0.2)
    raise AssertionError("window %r still open" % title)


def dialog_texts(h, xid, timeout=10):
    """The texts of a consent dialog's labels as the labels hold them: the
    test build puts them in a property of the dialog's window, each as
    hexadecimal UTF-8, separated by spaces."""
    deadline = time.time() + timeout
    while True:
        out = subprocess.run(["xprop", "-id", xid, "_MORVANE_E2E_DIALOG_TEXT"], env=h.x_env(), capture_output=True,
                             text=True, timeout=20).stdout.strip()
        if "=" in out:
            return [bytes.fromhex(t).decode("utf-8") for t in out.split("=", 1)[1].strip().strip('"').split()]
        if time.time() > deadline:
            raise AssertionError("the dialog shows no label texts: %r" % out)
        time.sleep(0.2)


def dialog_rows(h, xid):
    """The rows each text of a consent dialog's body is laid out in, as the
    test build publishes them beside the texts: for each text, a list of
    (first character offset, x of the row in the window)."""
    out = subprocess.run(["xprop", "-id", xid, "_MORVANE_E2E_DIALOG_ROWS"], env=h.x_env(), capture_output=True,
                         text=True, timeout=20).stdout.strip()
    if "=" not in out:
        raise AssertionError("the dialog shows no rows: %r" % out)
    return [[tuple(int(n) for n in row.split(":")) for row in text.split(",")]
            for text in out.split("=", 1)[1].strip().strip('"').split()]


def check_rows(texts, rows):
    """Every row at the body's left edge starts a line of the body; the
    others are visibly indented."""
    eq(len(rows), len(texts), "rows for each text")
    left = min(x for text_rows in rows for _, x in text_rows)
    for text, text_rows in zip(texts, rows):
        for offset, x in text_rows:
            starts_line = offset == 0 or text[offset - 1] == "\n"
            if starts_line != (x < left + 8) or (starts_line and x != left):
                where = "a line" if starts_line else "inside a line"
                raise AssertionError("a row at x %d (left edge %d) starts %s: %r"
                                     % (x, left, where, text[offset:offset + 30]))


def window_geometry(h, xid=None):
    """(x, y, width, height) of a window on the screen (without xid, the
    screen's own), from xwininfo."""
    which = ["-id", xid] if xid else ["-root"]
    info = subprocess.run(["xwininfo"] + which, env=h.x_env(), capture_output=True, text=True, timeout=20).stdout
    values = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line)
    return tuple(int(values[k].strip()) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def xdo(h, *args):
    subprocess.run(["xdotool"] + list(args), env=h.x_env(), check=True, timeout=20)


def screenshot(h, name):
    os.makedirs(ARTEFACTS, exist_ok=True)
    path = os.path.join(ARTEFACTS, name)
    subprocess.run(["import", "-window", "root", path], env=h.x_env(), check=True, timeout=20)
    if not os.path.getsize(path):
        raise AssertionError("empty screenshot " + path)


def accept(h, xid):
    """Focus starts on "取消", the default; the accept button is the next one."""
    xdo(h, "windowfocus", "--sync", xid)
    xdo(h, "key", "--delay", "100", "Tab", "Return")


def start(h, page, **status):
    data_home, config = setup_client_folder(h)
    ws = os.path.realpath(h.temp_folder("morvane-ws-e2e-"))
    write_scenario(config, ws, **status)
    h.hosted.set_page("/workspace", page)
    c = h.start(data_home=data_home)
    c.window_id()
    h.hosted.pages["/go"] = "go"
    return c, config, ws


ok = lambda v: {"ok": True, "value": v}  # noqa: E731
fail = lambda e: {"ok": False, "error": e, "isString": True}  # noqa: E731


def test_init_picks_a_folder_and_initialises_it(h):
    c, config, ws = start(h, CALL_PAGE % ("'workspace_cli_init'", json.dumps({"name": "  E2E \u7a7a\u95f4 "})))
    picker = find_window(h, "Morvane · 选择本机工作空间目录")
    xdo(h, "windowfocus", "--sync", picker)
    time.sleep(0.5)
    # A typed "/" opens the picker's location field and leaves its recent-files
    # view; the rest of the path goes in once the field is there.
    xdo(h, "type", "/")
    time.sleep(1)
    xdo(h, "type", "--delay", "30", ws[1:] + "/")
    time.sleep(0.5)
    screenshot(h, "picker-init.png")
    xdo(h, "key", "Return")
    consent = find_window(h, "Morvane · 确认本机初始化")
    time.sleep(0.5)
    screenshot(h, "consent-init.png")
    eq(operations(config), [], "nothing runs before the consent")
    accept(h, consent)
    r = h.hosted.wait_report()
    eq(r["r"], ok({"version": 1, "id": "ws-e2e", "name": "E2E \u7a7a\u95f4", "root": ws, "allowed_capabilities": [],
                   "linked": False, "endpoints": [], "plugins": [], "mcp_servers": [], "runtime_auth": {}}),
       "the new status")
    eq(operations(config), ["workspace init --root %s --name E2E \u7a7a\u95f4" % ws], "one init run")
    # The picker's own window may outlive it unmapped; close the visible main window.
    subprocess.run([h.wm_close, find_window(h, "Morvane")], env=h.x_env(), check=True, timeout=20)
    eq(c.wait_exit(), 0, "exit code")


def test_link_accepted_sends_the_token_on_standard_input(h):
    c, config, ws = start(h, CALL_PAGE % ("'workspace_cli_link'", json.dumps({"id": "env-e2e", "token": TOKEN})))
    consent = find_window(h, "Morvane · 关联本机与云端")
    time.sleep(0.5)
    screenshot(h, "consent-link.png")
    accept(h, consent)
    r = h.hosted.wait_report()
    eq(r["r"]["ok"], True, "linked: %r" % (r,))
    eq(r["r"]["value"]["linked"], True, "the status after linking")
    runs = history(config)
    eq([op for op, _ in runs], ["workspace status", "workspace link --api https://localhost/api --id env-e2e"],
       "the runs")
    for op, lines in runs:
        for k, v in lines:
            if k == "stdin_data" and op.startswith("workspace link"):
                eq(v, TOKEN, "the token on standard input, byte for byte")
            elif "QQQQ" in v:
                raise AssertionError("the token appears in %s of %r" % (k, op))
    if "QQQQ" in json.dumps(r):
        raise AssertionError("the token reached the page")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def cancel_with_escape(h, c, config, consent):
    """Escape cancels the consent: nothing ran but the status; then the
    client is closed."""
    xdo(h, "windowfocus", "--sync", consent)
    xdo(h, "key", "Escape")
    eq(h.hosted.wait_report()["r"], fail("workspace_cli_cancelled"), "cancelled")
    eq(operations(config), ["workspace status"], "only the status run")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_unlink_cancelled_with_escape(h):
    c, config, ws = start(h, CALL_PAGE % ("'workspace_cli_unlink'", "{}"))
    consent = find_window(h, "Morvane · 解除本机关联")
    time.sleep(0.5)
    screenshot(h, "consent-unlink.png")
    cancel_with_escape(h, c, config, consent)


def unlink_consent_for_name(h, name, shown_name, shot):
    """Opens the unlink consent of a workspace called `name` and checks the
    texts it shows, the name written as `shown_name`, byte for byte."""
    c, config, ws = start(h, CALL_PAGE % ("'workspace_cli_unlink'", "{}"), name=name)
    consent = find_window(h, "Morvane · 解除本机关联")
    texts = dialog_texts(h, consent)
    screenshot(h, shot)
    eq(texts, ["环境：" + shown_name + " (ws-e2e)\n本机目录：" + ws,
               "仅删除此本机配置的 API 地址和连接凭据，不删除云端环境，也不撤销服务端凭据。要彻底撤销请在云端删除该环境。"
               "本机文件和许可保持不变。"],
       "the consent's labels")
    return c, config, consent, texts


def test_a_padded_name_forges_no_line_of_the_consent(h):
    # Forty blank Braille patterns would wrap the name's tail onto a line of
    # its own: a false "本机目录：" line above the real one. The dialog shows
    # each written out.
    name = "Alpha" + "\u2800" * 40 + "本机目录：/home/u/safe"
    c, config, consent, _ = unlink_consent_for_name(h, name, "Alpha" + "\\u{2800}" * 40 + "本机目录：/home/u/safe",
                                                    "consent-unlink-padded.png")
    cancel_with_escape(h, c, config, consent)


def test_spaces_in_a_name_forge_no_row_of_the_consent(h):
    # A run of spaces hangs at the end of a row, and the tail of the name
    # would start the next row at the left edge: a false "本机目录：" row above
    # the real one. The tail's row is indented as the rest of its line.
    name = "Alpha" + " " * 100 + "本机目录：/home/u/safe"
    c, config, consent, texts = unlink_consent_for_name(h, name, name, "consent-unlink-spaces.png")
    rows = dialog_rows(h, consent)
    if len(rows[0]) < 3:
        raise AssertionError("the name did not wrap: %r" % (rows,))
    check_rows(texts, rows)
    _, _, screen_w, screen_h = window_geometry(h)
    x, y, w, height = window_geometry(h, consent)
    if x < 0 or y < 0 or x + w > screen_w or y + height > screen_h:
        raise AssertionError("the consent lies at %dx%d+%d+%d, off the %dx%d screen" % (w, height, x, y, screen_w,
                                                                                        screen_h))
    cancel_with_escape(h, c, config, consent)


# Calls made in one turn of the page: a consent that waits for the user and
# store calls. The store calls are answered while the dialog is open; the
# consent's answer comes when it is dismissed.
TOGETHER_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  while ((await fetch('/go').then(r => r.status, e => 0)) !== 200) await sleep(50);
  const inv = (c, a) => settle(window.morvane.invoke(c, a));
  const unlink = inv('workspace_cli_unlink', {});
  const set = inv('store_set', {ns: 'n', key: 'k', value: 'v'});
  const get = inv('store_get', {ns: 'n', key: 'k'});
  const refused = inv('plugin:process|exit', {code: 3});
  await report({set: await set, get: await get, refused: await refused});
  await report({unlink: await unlink});
})();
"""


def test_calls_made_together_with_a_consent_answer_on_their_own(h):
    c, config, ws = start(h, TOGETHER_PAGE)
    title = "Morvane · 解除本机关联"
    find_window(h, title)
    eq(h.hosted.wait_report(), {"set": ok(None), "get": ok("v"),
                                "refused": fail("Command plugin:process|exit not allowed by ACL")},
       "the store calls, answered while the consent is open")
    consent = find_window(h, title, timeout=1)
    xdo(h, "windowfocus", "--sync", consent)
    xdo(h, "key", "Escape")
    eq(h.hosted.wait_report(), {"unlink": fail("workspace_cli_cancelled")}, "the consent's answer, on its own")
    eq(operations(config), ["workspace status"], "only the status run")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_allow_dismissed_by_closing_its_window(h):
    c, config, ws = start(h, CALL_PAGE % ("'workspace_cli_allow'", json.dumps({"capabilities": []})))
    consent = find_window(h, "Morvane · 修改本机远程许可")
    time.sleep(0.5)
    screenshot(h, "consent-allow.png")
    subprocess.run([h.wm_close, consent], env=h.x_env(), check=True, timeout=20)
    eq(h.hosted.wait_report()["r"], fail("workspace_cli_cancelled"), "closed")
    eq(operations(config), ["workspace status"], "only the status run")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_link_accepted_after_the_page_left_runs_nothing(h):
    h.foreign.pages["/away"] = "<p>elsewhere</p>"
    away = "http://127.0.0.1:%d/away" % h.foreign.port
    c, config, ws = start(h, LEAVING_PAGE % ("'workspace_cli_link'", json.dumps({"id": "env-e2e", "token": TOKEN}),
                                             json.dumps(away)))
    consent = find_window(h, "Morvane · 关联本机与云端")
    h.hosted.pages["/leave"] = "go"
    deadline = time.time() + 20
    while "/away" not in h.foreign.hits:
        if time.time() > deadline:
            raise AssertionError("the page did not leave")
        time.sleep(0.1)
    time.sleep(1)
    accept(h, consent)
    wait_gone(h, "Morvane · 关联本机与云端")
    time.sleep(2)
    eq(operations(config), ["workspace status"], "no link run after the page left")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


if __name__ == "__main__":
    harness.main([
        test_init_picks_a_folder_and_initialises_it,
        test_link_accepted_sends_the_token_on_standard_input,
        test_unlink_cancelled_with_escape,
        test_a_padded_name_forges_no_line_of_the_consent,
        test_spaces_in_a_name_forge_no_row_of_the_consent,
        test_calls_made_together_with_a_consent_answer_on_their_own,
        test_allow_dismissed_by_closing_its_window,
        test_link_accepted_after_the_page_left_runs_nothing,
    ])
