"""End-to-end tests of the workspace CLI runs: the real client and the fake
companion program copied into one folder, the status read from the hosted
page through the real bridge."""

import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

IDENTIFIER = "example.morvane"

STATUS_DATA = {
    "version": 1, "id": "ws-e2e", "name": "E2E \u5de5\u4f5c\u533a", "root": "/home/e2e/work",
    "allowed_capabilities": [], "linked": True,
    "endpoints": [{"name": "main", "model": "m-1", "base_url": "https://API.example:8443/v1",
                   "api_key_env": "MORVANE_DESKTOP_KEY_X"}],
    "plugins": ["/opt/plugins/alpha/"],
    "mcp_servers": {"zeta": None, "alpha": {}},
    "runtime_auth": {"pi": {"mode": "oauth-env", "configured": False},
                     "claude": {"mode": "host-file", "model": "opus", "configured": True}},
}

EXPECTED = {
    "version": 1, "id": "ws-e2e", "name": "E2E \u5de5\u4f5c\u533a", "root": "/home/e2e/work",
    "allowed_capabilities": [], "linked": True,
    "endpoints": [{"name": "main", "model": "m-1", "base_origin": "https://api.example:8443",
                   "requires_key": True, "key_available": False}],
    "plugins": ["alpha"], "mcp_servers": ["alpha", "zeta"],
    "runtime_auth": {"claude": {"mode": "host-file", "model": "opus", "configured": True},
                     "pi": {"mode": "oauth-env", "model": "", "configured": False}},
}

# Each step waits for the test to publish /step<n>, then calls
# workspace_cli_status once and reports the outcome and how long it took.
STEPS_PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  for (let n = 1; n <= %d; n++) {
    while ((await fetch('/step' + n).then(r => r.status, e => 0)) !== 200) await sleep(50);
    const t0 = performance.now();
    const r = await settle(window.morvane.invoke('workspace_cli_status', {}));
    await report({step: n, r: r, ms: performance.now() - t0});
  }
})();
"""


def setup_client_folder(h):
    """The client and the fake as "morvane" in one temporary folder; the
    fake's scenario folder is the client's CLI configuration folder."""
    folder = h.temp_folder("morvane-cli-e2e-")
    client = os.path.join(folder, "morvane-client")
    shutil.copy2(h.client, client)
    # The launcher runs the client proper beside it.
    shutil.copy2(os.path.join(os.path.dirname(h.client), "morvane-client-gtk"), folder)
    shutil.copy2(h.fake_morvane, os.path.join(folder, "morvane"))
    h.client = client
    data_home = h.temp_folder("morvane-cli-home-")
    config = os.path.join(data_home, "data", IDENTIFIER, "workspace-cli")
    os.makedirs(config)
    return data_home, config


def scenario(config, lines, answer=None):
    if answer is not None:
        with open(os.path.join(config, "answer.json"), "w") as f:
            json.dump(answer, f)
    tmp = os.path.join(config, "fake-scenario.txt.tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, os.path.join(config, "fake-scenario.txt"))


def record(config):
    out = {}
    with open(os.path.join(config, "fake-record.txt")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            out.setdefault(k, []).append(v)
    return out


def test_status_answers_codes_and_recovers_after_a_timeout(h):
    data_home, config = setup_client_folder(h)
    h.hosted.set_page("/workspace", STEPS_PAGE % 4)
    ok = lambda v: {"ok": True, "value": v}
    fail = lambda e: {"ok": False, "error": e, "isString": True}

    scenario(config, ["stdout_file=answer.json"], {"ok": True, "data": STATUS_DATA})
    c = h.start(data_home=data_home)
    h.hosted.pages["/step1"] = "go"
    r = h.hosted.wait_report()
    eq(r["r"], ok(EXPECTED), "status")
    rec = record(config)
    eq(rec["arg"], [os.path.join(os.path.dirname(h.client), "morvane"), "--config-dir", config,
                    "workspace", "status"], "arguments of the run")
    eq(rec.get("env", []), [], "environment of the run")
    eq(rec.get("fd", []), [], "descriptors above 2 in the child")

    scenario(config, ['stdout={"ok":false,"error":{"id":"workspace_not_initialized"}}', "exit=1"])
    h.hosted.pages["/step2"] = "go"
    eq(h.hosted.wait_report()["r"], fail("workspace_cli_not_initialized"), "not initialised")

    scenario(config, ["stdout_file=answer.json", "grandchild=hold", "grandchild_ms=60000"])
    h.hosted.pages["/step3"] = "go"
    r = h.hosted.wait_report(timeout=120)
    answered = time.time()
    eq(r["r"], fail("workspace_cli_timeout"), "grandchild holding the pipes")
    # The page's clock starts before the run does, so the run cannot answer
    # sooner than its 5 s limit by that clock. The latest answer counts from
    # the child's own record, written once it has started, and leaves a wide
    # margin: a run that waited for the pipes would answer only when the
    # grandchild ends, a minute after it started.
    if r["ms"] < 4500:
        raise AssertionError("time-out after %d ms" % r["ms"])
    after_start = answered - os.stat(os.path.join(config, "fake-record.txt")).st_mtime
    if after_start > 25:  # the 5 s limit and 20 s more
        raise AssertionError("time-out %.1f s after the program started" % after_start)
    grandchild = int(record(config)["grandchild"][0])
    if os.path.exists("/proc/%d" % grandchild) and open("/proc/%d/stat" % grandchild).read().split()[2] != "Z":
        raise AssertionError("the grandchild outlived the run")

    scenario(config, ["stdout_file=answer.json"])
    h.hosted.pages["/step4"] = "go"
    eq(h.hosted.wait_report()["r"], ok(EXPECTED), "status right after the time-out")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


if __name__ == "__main__":
    harness.main([
        test_status_answers_codes_and_recovers_after_a_timeout,
    ])
