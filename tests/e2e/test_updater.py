"""End-to-end test of the signed updater in the real client: the release
server is a loopback HTTPS server; the release is signed with the test
build's throw-away key."""

import base64
import glob
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402


def signed_release(h, installer, version, signed_version=None):
    folder = h.temp_folder("morvane-release-")
    path = os.path.join(folder, "installer.sh")
    with open(path, "wb") as f:
        f.write(installer)
    subprocess.run(["minisign", "-S", "-s", h.update_key, "-m", path, "-t", "morvane " + (signed_version or version)],
                   check=True, capture_output=True)
    with open(path + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    return {"version": version, "notes": "fixes", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://localhost:8443/installer.sh", "signature": signature}}}


def publish(h, release, installer, version, signed_version=None):
    """Offers `installer` on the release server as `version`, signed."""
    release.files["/installer.sh"] = (installer, "application/octet-stream")
    release.files["/client/latest.json"] = (
        json.dumps(signed_release(h, installer, version, signed_version)).encode(), "application/json")


UPDATE_PAGE = """
(async () => {
  const inv = window.morvane.invoke;
  const check = await settle(inv('plugin:updater|check', {}));
  const events = [];
  const channel = window.morvane.listen((e) => { events.push(e); });
  await report({check: check});
  if (!check.ok || !check.value) return;
  const done = await settle(inv('plugin:updater|download_and_install', {rid: check.value.rid, onEvent: channel}));
  report({done: done, events: events});
})();
"""


def test_signed_update_installs_and_ends_the_client(h):
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        marker = os.path.join(h.temp_folder("morvane-installer-"), "ran")
        installer = ("#!/bin/sh\necho ran > %s\n" % marker).encode()
        publish(h, release, installer, "0.1.11")
        h.hosted.set_page("/workspace", UPDATE_PAGE)
        c = h.start()
        r = h.hosted.wait_report()
        check = r["check"]
        eq(check["ok"], True, "check")
        eq((check["value"]["currentVersion"], check["value"]["version"], check["value"]["body"]),
           ("0.1.10", "0.1.11", "fixes"), "offered update")
        eq(c.wait_exit(timeout=60), 0, "exit code after installing")
        deadline = time.time() + 20
        while not os.path.exists(marker) and time.time() < deadline:
            time.sleep(0.1)
        with open(marker) as f:
            eq(f.read().strip(), "ran", "installer ran")
    finally:
        release.close()


def test_equal_version_and_bad_signature(h):
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        installer = b"#!/bin/sh\nexit 0\n"
        publish(h, release, installer, "0.1.10")
        h.hosted.set_page("/workspace", UPDATE_PAGE)
        c = h.start()
        eq(h.hosted.wait_report()["check"], {"ok": True, "value": None}, "equal version is no update")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code")
        # A release whose installer does not match its signature is refused.
        manifest = signed_release(h, installer, "0.1.12")
        release.files["/installer.sh"] = (installer + b"# tampered\n", "application/octet-stream")
        release.files["/client/latest.json"] = (json.dumps(manifest).encode(), "application/json")
        c2 = h.start()
        eq(h.hosted.wait_report()["check"]["ok"], True, "check")
        r = h.hosted.wait_report()
        eq(r["done"]["ok"], False, "a bad signature is refused")
        eq(r["done"]["isString"], True, "the refusal is a message")
        c2.close_window()
        eq(c2.wait_exit(), 0, "exit code")
    finally:
        release.close()


def test_old_signed_installer_under_a_new_number_is_refused(h):
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        marker = os.path.join(h.temp_folder("morvane-installer-"), "ran")
        installer = ("#!/bin/sh\necho ran > %s\n" % marker).encode()
        # A genuine signature of our key, made for 0.1.5, offered as 0.1.11.
        publish(h, release, installer, "0.1.11", signed_version="0.1.5")
        before = set(glob.glob("/tmp/morvane-update-*"))
        h.hosted.set_page("/workspace", UPDATE_PAGE)
        c = h.start()
        eq(h.hosted.wait_report()["check"]["value"]["version"], "0.1.11", "offered version")
        r = h.hosted.wait_report()
        eq(r["done"], {"ok": False, "isString": True,
                       "error": "the installer's signature was refused: the signature is for \"morvane 0.1.5\", "
                                "not for \"morvane 0.1.11\""}, "old installer under a new number")
        eq(set(glob.glob("/tmp/morvane-update-*")) - before, set(), "folders left behind")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code")
        eq(os.path.exists(marker), False, "the installer ran")
    finally:
        release.close()


def test_installer_that_cannot_start_rejects_and_the_client_stays_up(h):
    release = harness.Server("127.0.0.1", 8443, h.cert, h.key)
    try:
        # Signed and verified, but its interpreter does not exist: the start
        # fails.
        installer = b"#!/nonexistent/morvane-interpreter\n"
        publish(h, release, installer, "0.1.11")
        h.hosted.set_page("/workspace", """
          (async () => {
            const inv = (c, a) => settle(window.morvane.invoke(c, a));
            const check = await inv('plugin:updater|check', {});
            await report({check: check});
            const done = await inv('plugin:updater|download_and_install',
                                   {rid: check.value.rid, onEvent: window.morvane.listen(() => {})});
            // The client still answers calls after the failed start.
            report({done: done, set: await inv('store_set', {ns: 'u', key: 'k', value: 'v'}),
                    get: await inv('store_get', {ns: 'u', key: 'k'}),
                    connector: await inv('workspace_cli_connector_status', {})});
          })();""")
        c = h.start()
        eq(h.hosted.wait_report()["check"]["value"]["version"], "0.1.11", "offered version")
        r = h.hosted.wait_report()
        eq(r["done"], {"ok": False, "isString": True,
                       "error": "the installer could not be started: No such file or directory"}, "install")
        eq((r["set"], r["get"]), ({"ok": True, "value": None}, {"ok": True, "value": "v"}), "calls after it")
        eq(r["connector"], {"ok": True, "value": {"state": "stopped", "error": None}}, "connector status")
        eq(c.proc.poll(), None, "the client is still running")
        c.close_window()
        eq(c.wait_exit(), 0, "exit code")
    finally:
        release.close()


if __name__ == "__main__":
    harness.main([
        test_signed_update_installs_and_ends_the_client,
        test_equal_version_and_bad_signature,
        test_old_signed_installer_under_a_new_number_is_refused,
        test_installer_that_cannot_start_rejects_and_the_client_stays_up,
    ])
