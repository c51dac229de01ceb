"""End-to-end tests of the trusted-configuration import and of configure:
the real client with the fake companion program beside it, real GTK dialogs
clicked with xdotool, calls from the hosted page through the real bridge."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_workspace_cli import record, scenario, setup_client_folder  # noqa: E402

KEY = "sk-e2e-0123456789abcdef"
STATUS = {"ok": True, "data": {"version": 1, "id": "ws-e2e", "name": "E2E", "root": "/home/e2e/work"}}
TRUSTED = {
    "endpoints": [{"name": "main", "base_url": "https://api.example/v1", "model": "m-1", "api_key": KEY}],
    "plugins": ["/opt/plugins/alpha"],
}

# Step n waits for /step<n>, makes the call the test put at /call<n> and
# reports its outcome and duration.
STEPS_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let n = 1; n <= %d; n++) {
    while ((await fetch('/step' + n).then(r => r.status, e => 0)) !== 200) await sleep(50);
    const call = await fetch('/call' + n).then(r => r.json());
    const t0 = performance.now();
    const r = await settle(window.morvane.invoke(call.command, call.args));
    await report({step: n, r: r, ms: performance.now() - t0});
  }
})();
"""


def x(h, *args, check=True):
    return subprocess.run(["xdotool"] + list(args), env=h.x_env(), capture_output=True, text=True, check=check)


def wait_window(h, pid, name, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = x(h, "search", "--pid", str(pid), "--name", name, check=False).stdout.split()
        if found:
            return found[-1]
        time.sleep(0.2)
    raise AssertionError("no window named %r" % name)


def screenshot(h, name):
    folder = os.environ.get("MORVANE_E2E_ARTIFACTS", os.path.join(os.getcwd(), "e2e-artifacts"))
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(folder, name)], env=h.x_env(), check=False)


def pick_file(h, pid, path):
    """Types `path` into the open-file picker's location field."""
    w = wait_window(h, pid, "选择本机可信配置")
    time.sleep(0.5)
    x(h, "windowfocus", "--sync", w)
    x(h, "key", "ctrl+l")
    time.sleep(0.3)
    x(h, "type", "--delay", "20", path)
    time.sleep(0.3)
    x(h, "key", "Return")


def accept_consent(h, pid, title, shot):
    w = wait_window(h, pid, title)
    time.sleep(0.5)
    screenshot(h, shot)
    x(h, "windowfocus", "--sync", w)
    x(h, "key", "Tab")
    x(h, "key", "Return")


def step(h, n, command, args):
    h.hosted.files["/call%d" % n] = (json.dumps({"command": command, "args": args}), "application/json")
    h.hosted.pages["/step%d" % n] = "go"


def test_import_and_configure_through_real_dialogs(h):
    data_home, config = setup_client_folder(h)
    scenario(config, ["[workspace status]", "stdout_file=answer.json",
                      "[workspace configure]", "configure_status=1",
                      "[workspace configure --merge]", "configure_status=1"], STATUS)
    trusted = os.path.join(data_home, "trusted.json")
    with open(trusted, "w") as f:
        json.dump(TRUSTED, f)
    fifo = os.path.join(data_home, "pipe.json")
    os.mkfifo(fifo)
    h.hosted.set_page("/workspace", STEPS_PAGE % 4)
    c = h.start(data_home=data_home)
    pid = c.proc.pid

    step(h, 1, "workspace_cli_import", {})
    pick_file(h, pid, trusted)
    accept_consent(h, pid, "导入本机可信配置", "import-consent.png")
    r = h.hosted.wait_report(timeout=60)
    eq(r["r"]["ok"], True, "import answered %r" % (r["r"],))
    eq(r["r"]["value"]["endpoints"][0]["key_available"], True, "key available after the import")
    if KEY in json.dumps(r["r"]):
        raise AssertionError("the key reached the page")
    rec = record(config)
    eq(rec["arg"][-2:], ["workspace", "configure"], "plain configure run")
    for line in rec.get("arg", []) + rec.get("env", []):
        if KEY in line:
            raise AssertionError("the key reached the program's argv or environment")
    with open(os.path.join(config, "fake-stdin.bin")) as f:
        if KEY in f.read():
            raise AssertionError("the key reached the program's standard input")

    step(h, 2, "workspace_cli_import", {})
    pick_file(h, pid, fifo)
    r = h.hosted.wait_report(timeout=30)
    eq(r["r"], {"ok": False, "error": "workspace_cli_invalid_import", "isString": True}, "a FIFO")
    if r["ms"] > 15000:
        raise AssertionError("the FIFO took %d ms" % r["ms"])

    step(h, 3, "workspace_cli_status", {})
    r = h.hosted.wait_report(timeout=30)
    eq(r["r"]["ok"], True, "status after the FIFO")

    step(h, 4, "workspace_cli_configure",
         {"draft": {"endpoints": [{"name": "main", "base_url": "https://api.example/v2", "model": "m-2"}]}})
    accept_consent(h, pid, "修改本机配置", "configure-consent.png")
    r = h.hosted.wait_report(timeout=60)
    eq(r["r"]["ok"], True, "configure answered %r" % (r["r"],))
    eq(record(config)["arg"][-3:], ["workspace", "configure", "--merge"], "merge run")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


if __name__ == "__main__":
    harness.main([
        test_import_and_configure_through_real_dialogs,
    ])
