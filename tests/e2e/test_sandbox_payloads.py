"""End-to-end test of the commands that read no JSON argument: each answers
the same for any payload the page's bridge can carry (a body that is not
JSON, an empty one, an object, an array, a lone surrogate, bytes by the
custom scheme), as it does with {}; and of the members a command does not
name, which change nothing. The client runs with the fake docker first on
its PATH and no companion program beside it (every workspace command ends
at once, without a dialog).

The folder of the fake docker comes in MORVANE_FAKE_DOCKER_BIN."""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

# A body of the page's own making goes by rawCall (harness.RAW_CALL); its
# answer is put in the form `settle` gives.
# Commands that read no JSON argument and end without a dialog here.
# (workspace_cli_connector_stop asks for consent before anything else; the
# unit tests of the dispatch cover it.)
NO_ARGUMENTS = ["local_sandbox_prepare", "local_sandbox_status", "local_sandbox_stop",
                "workspace_cli_availability", "workspace_cli_connector_status", "workspace_cli_status",
                "workspace_cli_unlink", "workspace_cli_import", "workspace_cli_approvals",
                "workspace_cli_connector_start", "plugin:app|version"]

# A body of the page's own making goes by rawCall (harness.RAW_CALL); its
# answer is put in the form `settle` gives.
SCENARIO = harness.RAW_CALL + """
const inv = (name, args) => settle(window.morvane.invoke(name, args));
const raw = (cmd, text) => rawCall(cmd, text).then((a) => a.kind === 'o' ? {ok: true, value: a.value}
    : {ok: false, error: a.value, isString: typeof a.value === 'string'});
(async () => {
  const r = {};
  for (const name of %s) {
    r[name] = {
      object: await inv(name, {}),
      none: await inv(name),
      notJson: await raw(name, 'not json'),
      loneSurrogate: await inv(name, {x: '\\ud800'}),
      loneSurrogateAlone: await inv(name, '\\ud800'),
      empty: await raw(name, ''),
      rawObject: await raw(name, '{}'),
      array: await raw(name, '[]'),
      bytes: await inv(name, new Uint8Array([0, 255, 10])),
    };
  }
  // A command that reads its call still answers the body's fault.
  r.storeNotJson = await raw('store_get', 'not json');
  // Members a command does not name are not looked at, on both roads of a
  // JSON body: the page's own values, and a text of the page's making.
  const deep = '['.repeat(200) + ']'.repeat(200);
  r.set = await inv('store_set', {ns: 'a', key: 'k', value: 'v', x: '\\ud800'});
  r.get = await inv('store_get', {ns: 'a', key: 'k', x: '\\ud800'});
  r.rawGet = await raw('store_get', '{"x":"\\\\ud800","ns":"a","y":' + deep + ',"key":"k","z":1e400}');
  r.named = await inv('store_get', {ns: 'a', key: '\\ud800'});
  // Bytes reach a command that reads an argument as bytes.
  r.bytesGet = await inv('store_get', new Uint8Array([1]));
  report(r);
})();
""" % json.dumps(NO_ARGUMENTS)


def test_commands_without_arguments_answer_the_same_for_any_payload(h):
    scenario = tempfile.mkdtemp(prefix="morvane-e2e-payloads-")
    try:
        with harness.fake_docker(scenario):
            h.hosted.set_page("/workspace", SCENARIO)
            c = h.start()
            r = h.hosted.wait_report(timeout=120)
        want = {"local_sandbox_prepare": {"ok": True, "value": None},
                "local_sandbox_status": {"ok": True, "value": {"docker": True, "images": True, "running": False}},
                "local_sandbox_stop": {"ok": True, "value": None},
                "workspace_cli_connector_status": {"ok": True, "value": {"state": "stopped", "error": None}},
                "workspace_cli_status": {"ok": False, "error": "workspace_cli_unavailable", "isString": True},
                "plugin:app|version": {"ok": True, "value": "0.1.10"}}
        for name in NO_ARGUMENTS:
            answer = r[name]["object"]
            if name in want:
                eq(answer, want[name], name + " with {}")
            if name == "workspace_cli_availability":
                eq((answer["ok"], answer["value"]["available"]), (True, False), name + " with {}")
            for payload, got in r[name].items():
                eq(got, answer, "%s with the payload %s" % (name, payload))
        fault = r["storeNotJson"]
        eq((fault["ok"], fault["isString"]), (False, True), "store_get with a body that is not JSON")
        if not fault["error"].startswith("invalid JSON arguments for command `store_get`: "):
            raise AssertionError("fault text: %r" % fault["error"])
        eq(r["set"], {"ok": True, "value": None}, "store_set with a member it does not name")
        eq(r["get"], {"ok": True, "value": "v"}, "store_get with a member it does not name")
        eq(r["rawGet"], {"ok": True, "value": "v"}, "store_get with members it does not name, as text")
        named = r["named"]
        eq((named["ok"], named["isString"]), (False, True), "store_get with a named member that does not read")
        if not named["error"].startswith("invalid JSON arguments for command `store_get`: ") or \
                "surrogate" not in named["error"]:
            raise AssertionError("fault text: %r" % named["error"])
        eq(r["bytesGet"], {"ok": False, "isString": True,
                           "error": "invalid args `ns` for command `store_get`: command store_get expected a value "
                                    "for key ns but the IPC call used a bytes payload"}, "store_get with bytes")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code after closing the window")
    finally:
        shutil.rmtree(scenario, ignore_errors=True)


if __name__ == "__main__":
    harness.main([test_commands_without_arguments_answer_the_same_for_any_payload])
