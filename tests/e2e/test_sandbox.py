"""End-to-end test of the local sandbox: the page drives prepare, status,
start, status, stop and status through the real bridge, with the fake docker
first on the client's PATH and the fake gateway it starts on 127.0.0.1:18280.

The folder of the fake docker comes in MORVANE_FAKE_DOCKER_BIN."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

GRANT = "0123456789abcdef" * 4

SCENARIO = """
const inv = (name, args) => settle(window.morvane.invoke(name, args || {}));
const start = {apiOrigin: 'https://localhost', runtimeGrant: '%s', model: 'model-1', models: ['a', 'b.c']};
(async () => {
  const r = {};
  r.prepare = await inv('local_sandbox_prepare');
  r.status1 = await inv('local_sandbox_status');
  r.start = await inv('local_sandbox_start', start);
  r.status2 = await inv('local_sandbox_status');
  r.stop = await inv('local_sandbox_stop');
  r.status3 = await inv('local_sandbox_status');
  r.badOrigin = await inv('local_sandbox_start', Object.assign({}, start, {apiOrigin: 'https://localhost/'}));
  r.noModel = await inv('local_sandbox_start', {apiOrigin: 'https://localhost', runtimeGrant: '%s', models: []});
  r.turn = await inv('local_sandbox_turn', {turn: {}});
  report(r);
})();
""" % (GRANT, GRANT)


def unhex(text):
    return bytes.fromhex(text).decode("utf-8", "replace")


def read_calls(folder):
    calls, current = [], None
    with open(os.path.join(folder, "calls.log"), encoding="ascii") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ")
            if parts[0] == "call":
                current = {"args": [], "secrets": {}}
            elif parts[0] == "arg":
                current["args"].append(unhex(parts[1] if len(parts) > 1 else ""))
            elif parts[0] == "env":
                current["secrets"][parts[1]] = (int(parts[2]), unhex(parts[3] if len(parts) > 3 else ""))
            elif parts[0] == "end":
                calls.append(current)
    return calls


def test_sandbox_start_and_stop(h):
    scenario = tempfile.mkdtemp(prefix="morvane-e2e-docker-")
    restore_env = harness.use_fake_docker(scenario)
    try:
        h.hosted.set_page("/workspace", SCENARIO)
        c = h.start()
        r = h.hosted.wait_report(timeout=90)
        ok = lambda v: {"ok": True, "value": v}
        fail = lambda e: {"ok": False, "error": e, "isString": True}
        eq(r["prepare"], ok(None), "prepare")
        eq(r["status1"], ok({"docker": True, "images": True, "running": False}), "status before the start")
        eq(r["start"], ok(None), "start")
        eq(r["status2"], ok({"docker": True, "images": True, "running": True}), "status after the start")
        eq(r["stop"], ok(None), "stop")
        eq(r["status3"], ok({"docker": True, "images": True, "running": False}), "status after the stop")
        eq(r["badOrigin"], fail("invalid_configuration"), "origin with a trailing slash")
        eq(r["noModel"]["ok"], False, "start without model")
        if "missing required key model" not in r["noModel"]["error"]:
            raise AssertionError("start without model: %r" % r["noModel"])
        eq(r["turn"], fail("invalid args `turn` for command `local_sandbox_turn`: missing field `owner_id`"),
           "turn without its fields")

        calls = read_calls(scenario)
        firsts = [" ".join(x["args"][:2]) for x in calls]
        eq(firsts[:2], ["image inspect", "image inspect"], "prepare's inspections")
        runs = [x for x in calls if x["args"][0] == "run"]
        eq(len(runs), 1, "one gateway run")
        run = runs[0]
        eq(len(run["args"]), 35, "run arguments")
        eq(run["args"][7], "127.0.0.1:18280:18080", "published port")
        eq(run["args"][27], "NEWAPI_MODELS=a,b.c", "model list")
        hmac_count, hmac = run["secrets"]["SANDBOX_GATEWAY_HMAC_SECRET"]
        eq(hmac_count, 1, "HMAC secret entries")
        eq(run["secrets"]["NEWAPI_API_KEY"], (1, GRANT), "runtime grant")
        eq(len(hmac), 64, "HMAC secret length")
        for x in calls:
            if x is not run:
                eq([v[0] for v in x["secrets"].values()], [0, 0, 0], "secrets outside the run")
            for arg in x["args"]:
                if hmac in arg or GRANT in arg:
                    raise AssertionError("a secret on a command line: %r" % x["args"])
        with open(os.path.join(scenario, "gateway.requests"), encoding="ascii") as f:
            eq(set(f.read().split("\n")) - {""}, {"GET /readyz"}, "gateway requests")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code after closing the window")
        stderr = c.stderr_text()
        if hmac in stderr or GRANT in stderr:
            raise AssertionError("a secret in the client's output")
    finally:
        restore_env()
        harness.end_fake_gateway(scenario)


if __name__ == "__main__":
    harness.main([test_sandbox_start_and_stop])
