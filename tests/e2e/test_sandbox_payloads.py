"""End-to-end test of the two sandbox commands that read nothing from their
call: local_sandbox_prepare and local_sandbox_status answer the same for any
payload the page's bridge can carry (a body that is not JSON, an empty one,
an object, an array, bytes), with the fake docker first on the client's PATH.

The folder of the fake docker comes in MORVANE_FAKE_DOCKER_BIN."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

# A body of the page's own making goes by rawCall (harness.RAW_CALL); its
# answer is put in the form `settle` gives.
SCENARIO = harness.RAW_CALL + """
const inv = (name, args) => settle(window.morvane.invoke(name, args));
const raw = (cmd, text) => rawCall(cmd, text).then((a) => a.kind === 'o' ? {ok: true, value: a.value}
    : {ok: false, error: a.value, isString: typeof a.value === 'string'});
(async () => {
  const r = {};
  for (const name of ['local_sandbox_prepare', 'local_sandbox_status']) {
    r[name] = {
      object: await inv(name, {}),
      none: await inv(name),
      notJson: await raw(name, 'not json'),
      loneSurrogate: await inv(name, {x: '\\ud800'}),
      empty: await raw(name, ''),
      rawObject: await raw(name, '{}'),
      array: await raw(name, '[]'),
      bytes: await inv(name, new Uint8Array([0, 255, 10])),
    };
  }
  // A command that reads its call still answers the body's fault.
  r.storeNotJson = await raw('store_get', 'not json');
  report(r);
})();
"""


def test_prepare_and_status_answer_the_same_for_any_payload(h):
    scenario = tempfile.mkdtemp(prefix="morvane-e2e-payloads-")
    try:
        with harness.fake_docker(scenario):
            h.hosted.set_page("/workspace", SCENARIO)
            c = h.start()
            r = h.hosted.wait_report(timeout=90)
        want = {"local_sandbox_prepare": {"ok": True, "value": None},
                "local_sandbox_status": {"ok": True, "value": {"docker": True, "images": True, "running": False}}}
        for name, answer in want.items():
            eq(r[name]["object"], answer, name + " with {}")
            for payload, got in r[name].items():
                eq(got, answer, "%s with the payload %s" % (name, payload))
        fault = r["storeNotJson"]
        eq((fault["ok"], fault["isString"]), (False, True), "store_get with a body that is not JSON")
        if not fault["error"].startswith("invalid JSON arguments for command `store_get`: "):
            raise AssertionError("fault text: %r" % fault["error"])
        c.close_window()
        eq(c.wait_exit(), 0, "exit code after closing the window")
    finally:
        shutil.rmtree(scenario, ignore_errors=True)


if __name__ == "__main__":
    harness.main([test_prepare_and_status_answer_the_same_for_any_payload])
