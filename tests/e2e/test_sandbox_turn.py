"""End-to-end test of a sandbox turn: the page sends turns through the real
bridge before a start, after a start (delivered to the fake gateway on
127.0.0.1:18280 under a signed token) and after a stop, with the fake docker
first on the client's PATH.

The folder of the fake docker comes in MORVANE_FAKE_DOCKER_BIN."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

GRANT = "0123456789abcdef" * 4
TOOL_GRANT = "fedcba9876543210" * 4
CONTENT = 'say "hi" \\ then\nbye'

SCENARIO = """
const inv = (name, args) => settle(window.morvane.invoke(name, args || {}));
const start = {apiOrigin: 'https://localhost', runtimeGrant: '%s', model: 'model-1', models: []};
const turn = {owner_id: 'owner-1', session_id: 's'.repeat(32), entry_id: 'e'.repeat(32), profile: 'default',
              turn: 4, content: %s, tool_grant: '%s', model: 'model-1'};
(async () => {
  const r = {};
  r.invalidBefore = await inv('local_sandbox_turn', {turn: Object.assign({}, turn, {turn: 0})});
  r.before = await inv('local_sandbox_turn', {turn: turn});
  r.argument = await inv('local_sandbox_turn', {turn: 5});
  r.start = await inv('local_sandbox_start', start);
  r.turn = await inv('local_sandbox_turn', {turn: turn});
  r.stop = await inv('local_sandbox_stop');
  r.after = await inv('local_sandbox_turn', {turn: turn});
  report(r);
})();
""" % (GRANT, json.dumps(CONTENT), TOOL_GRANT)


def test_sandbox_turn(h):
    scenario = tempfile.mkdtemp(prefix="morvane-e2e-turn-")
    restore_env = harness.use_fake_docker(scenario)
    try:
        h.hosted.set_page("/workspace", SCENARIO)
        c = h.start()
        r = h.hosted.wait_report(timeout=90)
        ok = lambda v: {"ok": True, "value": v}
        fail = lambda e: {"ok": False, "error": e, "isString": True}
        eq(r["invalidBefore"], fail("invalid_turn"), "invalid turn before any start")
        eq(r["before"], fail("sandbox_not_started"), "turn before any start")
        eq(r["argument"], fail("invalid args `turn` for command `local_sandbox_turn`: "
                               "invalid type: integer `5`, expected struct Turn"), "argument message")
        eq(r["start"], ok(None), "start")
        eq(r["turn"], ok({"content": "echo: " + CONTENT,
                          "steps": [{"content_bytes": len(CONTENT.encode("utf-8"))}]}), "delivered turn")
        eq(r["stop"], ok(None), "stop")
        eq(r["after"], fail("sandbox_not_started"), "turn after the stop")

        with open(os.path.join(scenario, "gateway.posts"), encoding="utf-8") as f:
            posts = [json.loads(line) for line in f if line.strip()]
        eq([p["path"] for p in posts], ["/v1/sessions/ensure", "/v1/sessions/message"], "the turn's requests")
        eq([p["token_ok"] for p in posts], [True, True], "tokens the gateway accepts")
        message = json.loads(posts[1]["body"])
        eq(message["content"], CONTENT, "content as sent")
        eq(list(message), ["content", "entry_id", "owner_id", "profile", "session_id", "turn", "version"],
           "message key order")
        if '\\"hi\\" \\\\ then\\nbye' not in posts[1]["body"]:
            raise AssertionError("content not escaped in the body: %r" % posts[1]["body"])
        c.close_window()
        eq(c.wait_exit(), 0, "exit code after closing the window")
        stderr = c.stderr_text()
        token = dict(posts[0]["headers"]).get("Authorization", "Bearer ")[len("Bearer "):]
        for secret in (GRANT, TOOL_GRANT, token):
            if secret and secret in stderr:
                raise AssertionError("a secret in the client's output")
    finally:
        restore_env()
        harness.end_fake_gateway(scenario)


if __name__ == "__main__":
    harness.main([test_sandbox_turn])
