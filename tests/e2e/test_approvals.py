"""End-to-end tests of the approval review: the real client with the fake
companion program beside it, the hosted page asking for a review through the
real bridge, and the real GTK warning dialog answered with xdotool."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_workspace_cli import record, scenario, setup_client_folder  # noqa: E402

APPROVAL_ID = "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b10"

APPROVAL = {
    "id": APPROVAL_ID,
    "runtime": "codex",
    "session_id": "5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48",
    "expires_at": "2026-12-16T10:05:00Z",
    "kind": "shell\u202e",
    "tool": "terminal",
    "input": {
        # A file name whose end is shown reversed without the escape, and a
        # line separator that would start a forged "tool" line.
        "command": "cat notes\u202etxt.exe",
        "note": "ok\u2028\u5de5\u5177\uff1asafe",
        # About 16 KiB in all: the dialog must keep its buttons on screen.
        "payload": "x" * 16000,
    },
}

# Each step waits for /step<n>, then asks for one review and reports it.
PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let n = 1; n <= 2; n++) {
    while ((await fetch('/step' + n).then(r => r.status, e => 0)) !== 200) await sleep(50);
    const r = await settle(window.morvane.invoke('workspace_cli_review_approval', {id: '%s'}));
    await report({step: n, r: r});
  }
})();
""" % APPROVAL_ID


def x(h, *argv):
    return subprocess.run(list(argv), env=h.x_env(), capture_output=True, text=True, timeout=20)


def wait_dialog(h, client, main_window, timeout=30):
    """The client's visible window other than its main window."""
    deadline = time.time() + timeout
    while time.time() < deadline and not runs(h.config):
        time.sleep(0.1)
    time.sleep(1.0)
    while time.time() < deadline:
        ids = x(h, "xdotool", "search", "--onlyvisible", "--pid", str(client.proc.pid), ".").stdout.split()
        others = [i for i in ids if i != main_window]
        if others:
            return others[-1]
        if not h.hosted.reports.empty():
            raise AssertionError("no review dialog; the page got %r" % h.hosted.reports.get())
        time.sleep(0.2)
    raise AssertionError("no review dialog; the fake ran %r" % runs(h.config))


def runs(config):
    path = os.path.join(config, "fake-runs.txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").partition(" ")[2] for line in f]


def geometry(h, xid):
    out = x(h, "xdotool", "getwindowgeometry", "--shell", xid).stdout
    return {k: int(v) for k, _, v in (line.partition("=") for line in out.split()) if k}


def test_review_is_allowed_from_the_dialog_and_a_closed_dialog_cancels(h):
    data_home, config = setup_client_folder(h)
    h.config = config
    with open(os.path.join(config, "approvals.json"), "w") as f:
        json.dump({"ok": True, "data": {"approvals": [APPROVAL]}}, f)
    scenario(config, [
        "[approvals]", "stdout_file=approvals.json",
        "[approval %s allow]" % APPROVAL_ID, 'stdout={"ok":true,"data":{"responded":true}}',
        "[approval %s deny]" % APPROVAL_ID, 'stdout={"ok":true,"data":{"responded":true}}',
    ])
    h.hosted.set_page("/workspace", PAGE)
    c = h.start(data_home=data_home)
    main_window = c.window_id()

    # Allow this once.
    h.hosted.pages["/step1"] = "go"
    dialog = wait_dialog(h, c, main_window)
    x(h, "xdotool", "windowfocus", "--sync", dialog)
    time.sleep(0.5)
    shot = os.path.abspath("approval-review-dialog.png")
    x(h, "import", "-window", "root", shot)
    if not os.path.exists(shot):
        raise AssertionError("no screenshot of the review dialog")
    print("screenshot: " + shot, flush=True)
    g = geometry(h, dialog)
    if g["Y"] + g["HEIGHT"] > 1200 or g["X"] + g["WIDTH"] > 1600:
        raise AssertionError("the dialog does not fit on the screen: %r" % g)
    eq(runs(config), ["approvals"], "runs while the dialog is open")
    # The cancel button has the focus; two tabs reach "允许这一次".
    x(h, "xdotool", "windowfocus", "--sync", dialog)
    x(h, "xdotool", "key", "--delay", "100", "Tab", "Tab", "Return")
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"responded": True}}, "answer after allow")
    eq(runs(config), ["approvals", "approvals", "approval %s allow" % APPROVAL_ID], "runs after allow")
    eq(record(config)["arg"][-3:], ["approval", APPROVAL_ID, "allow"], "decision arguments")

    # Closed by the window's close control: cancelled, nothing sent.
    h.hosted.pages["/step2"] = "go"
    dialog = wait_dialog(h, c, main_window)
    time.sleep(0.3)
    subprocess.run([h.wm_close, dialog], env=h.x_env(), check=True, timeout=20)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": False, "error": "workspace_cli_cancelled", "isString": True}, "answer after closing")
    eq(runs(config), ["approvals", "approvals", "approval %s allow" % APPROVAL_ID, "approvals"],
       "runs after closing")

    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


if __name__ == "__main__":
    harness.main([
        test_review_is_allowed_from_the_dialog_and_a_closed_dialog_cancels,
    ])
