"""End-to-end tests of the outbound connector: the real client with the fake
companion program and morvane-guard beside it, the start and stop asked for
from the hosted page through the real bridge, the real GTK consent dialogs
answered with xdotool, and the client's ends (window closed, SIGKILL)."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_consent import window_titles  # noqa: E402
from test_workspace_cli import STATUS_DATA, record, scenario, setup_client_folder  # noqa: E402

START_TITLE = "Morvane \u00b7 \u542f\u52a8\u672c\u673a\u8fde\u63a5\u5668"
STOP_TITLE = "Morvane \u00b7 \u505c\u6b62\u672c\u673a\u8fde\u63a5\u5668"
CONNECTED = '{"ok":true,"data":{"event":"connected"}}\\n'

# Polls the connector status every 10 ms from the start, keeping each change;
# the page starts the connector once /step1 answers and, when asked for,
# stops it once /step2 answers; when /step2 answers "watch" it does not stop
# it but reports the status once the connector has ended.
PAGE = """
(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const step = async n => { while ((await fetch('/step' + n).then(r => r.status, e => 0)) !== 200) await sleep(50); };
  const states = [];
  let polling = true;
  const poll = async () => {
    while (polling) {
      const r = await settle(window.morvane.invoke('workspace_cli_connector_status', {}));
      const s = r.ok ? r.value.state : 'error:' + r.error;
      if (states[states.length - 1] !== s) states.push(s);
      await sleep(10);
    }
  };
  await step(1);
  const before = await settle(window.morvane.invoke('workspace_cli_connector_status', {}));
  states.push(before.ok ? before.value.state : 'error:' + before.error);
  const started = await settle(window.morvane.invoke('workspace_cli_connector_start', {}));
  states.push('answer:' + (started.ok ? started.value.state : started.error));
  poll();
  await report({step: 1, r: started});
  await step(2);
  if (await fetch('/step2').then(r => r.text(), e => '') === 'watch') {
    let s;
    do {
      await sleep(10);
      s = await settle(window.morvane.invoke('workspace_cli_connector_status', {}));
    } while (s.ok && ['starting', 'running', 'stopping'].includes(s.value.state));
    polling = false;
    await report({step: 2, r: s, states: states});
    return;
  }
  const stop = await settle(window.morvane.invoke('workspace_cli_connector_stop', {}));
  await sleep(100);
  polling = false;
  await report({step: 2, r: stop, states: states});
})();
"""


def x(h, *argv):
    return subprocess.run(list(argv), env=h.x_env(), capture_output=True, text=True, timeout=20)


def accept_dialog(h, title, timeout=20):
    """Finds the consent dialog and chooses its accept button: the cancel
    button has the focus, one tab reaches the other."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = [xid for xid, name in window_titles(h).items() if name == title]
        if ids:
            x(h, "xdotool", "windowfocus", "--sync", ids[-1])
            time.sleep(0.5)
            x(h, "xdotool", "key", "--window", ids[-1], "Tab", "Return")
            return
        time.sleep(0.2)
    try:
        answered = h.hosted.wait_report(timeout=1)
    except AssertionError:
        answered = None
    names = list(window_titles(h).values())
    raise AssertionError("no dialog titled %r; the page got %r; windows %r" % (title, answered, names))


def alive(pid):
    """Runs while one of its threads does: a process whose first thread has
    ended shows "Z" in /proc/PID/stat and runs on in its other threads."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except (FileNotFoundError, ProcessLookupError, NotADirectoryError):
        return False
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                if f.read().rpartition(")")[2].split()[0] not in ("Z", "X"):
                    return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return False


def wait_gone(pids, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        if not any(alive(p) for p in pids):
            return
        time.sleep(0.02)
    raise AssertionError("still running after %ss: %r" % (limit, [p for p in pids if alive(p)]))


def connector_pids(config, timeout=10):
    """The connector's pid, its parent (the guard), its grandchild and the
    escapers that left its group, as the fake recorded them (the record comes
    once the escapers have left)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            rec = record(config)
            if "connect" in rec.get("arg", []):
                return [int(rec[k][0]) for k in ("pid", "ppid", "grandchild")] + [int(p) for p in rec.get("escaper", [])]
        except (FileNotFoundError, KeyError):
            pass
        time.sleep(0.05)
    raise AssertionError("the connector never started")


def prepare(h, connect_lines):
    guard = os.path.join(os.path.dirname(h.client), "morvane-guard")
    data_home, config = setup_client_folder(h)
    shutil.copy2(guard, os.path.join(os.path.dirname(h.client), "morvane-guard"))
    scenario(config, ["[workspace status]", "stdout_file=answer.json", "[connect]"] + connect_lines,
             {"ok": True, "data": STATUS_DATA})
    h.hosted.set_page("/workspace", PAGE)
    return data_home, config


def start_connector(h, config):
    h.hosted.pages["/step1"] = "go"
    accept_dialog(h, START_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "starting", "error": None}}, "start answer")
    return connector_pids(config)


def test_start_and_stop_through_the_consent_dialogs(h):
    data_home, config = prepare(h, ["delay_ms=300", "stdout=" + CONNECTED, "never_exit=1", "grandchild=hold"])
    c = h.start(data_home=data_home)
    c.window_id()
    pids = start_connector(h, config)
    rec = record(config)
    eq(rec["arg"][1:], ["--config-dir", config, "connect"], "connector arguments")
    if not any(v.startswith("PATH=") for v in rec.get("env", [])):
        raise AssertionError("the connector has no PATH: %r" % rec.get("env"))
    eq(rec.get("fd", []), [], "descriptors above 2 in the connector")
    time.sleep(1.0)

    h.hosted.pages["/step2"] = "go"
    accept_dialog(h, STOP_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "stopped", "error": None}}, "stop answer")
    # The start's own answer counts as a sighting of "starting"; "stopping"
    # lasts only until the supervisor's next pass and may fall between polls.
    seen = []
    for s in r["states"]:
        s = "starting" if s == "answer:starting" else s
        if s in ("starting", "running", "stopped") and (not seen or seen[-1] != s):
            seen.append(s)
    eq(seen, ["stopped", "starting", "running", "stopped"], "states the page saw")
    wait_gone(pids, 1)
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


def test_closing_the_window_ends_a_connector_that_ignores_sigterm(h):
    data_home, config = prepare(h, ["stdout=" + CONNECTED, "never_exit=1", "ignore_sigterm=1",
                                    "grandchild=hold"])
    c = h.start(data_home=data_home)
    c.window_id()
    pids = start_connector(h, config)
    t0 = time.time()
    c.close_window()
    eq(c.wait_exit(timeout=15), 0, "exit code after closing the window")
    took = time.time() - t0
    if took > 6:
        raise AssertionError("the exit took %.1f s" % took)
    wait_gone(pids, 1)


def test_a_client_killed_with_sigkill_leaves_no_connector(h):
    # A subreaper: orphans of the client come here instead of leaving the test's sight.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    # Besides a grandchild in its group, the connector starts one process in
    # a session of its own and one in a group of its own whose parent is gone.
    data_home, config = prepare(h, ["stdout=" + CONNECTED, "never_exit=1", "ignore_sigterm=1",
                                    "grandchild=hold", "escapers=1"])
    c = h.start(data_home=data_home)
    c.window_id()
    pids = start_connector(h, config)
    eq(len(pids), 5, "the connector, the guard, the grandchild and two escapers")
    escapers = pids[3:]
    if os.getsid(escapers[0]) != escapers[0] or os.getpgid(escapers[1]) == os.getpgid(pids[0]):
        raise AssertionError("the escapers did not leave the connector's group: %r" % escapers)
    os.kill(c.proc.pid, signal.SIGKILL)
    c.proc.wait()
    try:
        wait_gone(pids, 10)
    finally:
        for p in pids:
            if alive(p):
                os.kill(p, signal.SIGKILL)
            try:
                os.waitpid(p, os.WNOHANG)
            except ChildProcessError:
                pass


# The connector's descendants that outlived it: a process in a session of its
# own whose first thread ended while another runs on, and a member of the
# connector's group that holds its pipes and ignores SIGTERM while the guard
# is killed from outside. However the session ends, nothing of it runs 2 s
# later, and the page sees how it ended.
ZOMBIE_LEADER = ["zombie_leader=1"]
RUNNING = ["stdout=" + CONNECTED, "never_exit=1", "ignore_sigterm=1"]
EXITED = {"ok": True, "value": {"state": "failed", "error": "workspace_cli_connector_exited"}}


def start_tree(h, lines):
    """Starts the client and, from its page, the connector with `lines`;
    answers the client, the configuration folder and the pids of the tree
    (the connector, the guard, the grandchild, the zombie leader), each seen
    running."""
    data_home, config = prepare(h, lines)
    c = h.start(data_home=data_home)
    c.window_id()
    start_connector(h, config)
    rec = record(config)
    pids = [int(rec[k][0]) for k in ("pid", "ppid", "grandchild", "zombie_leader") if k in rec and rec[k][0] != "0"]
    for p in pids:
        if not alive(p):
            raise AssertionError("%d of %r is not running" % (p, pids))
    if "zombie_leader" in rec:
        with open("/proc/%s/stat" % rec["zombie_leader"][0]) as f:
            eq(f.read().rpartition(")")[2].split()[0], "Z", "the zombie leader's first thread")
    return c, config, pids


def watched_end(h):
    h.hosted.pages["/step2"] = "watch"
    return h.hosted.wait_report(timeout=60)


def test_a_zombie_leader_ends_with_a_client_killed_with_sigkill(h):
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans come here
    c, config, pids = start_tree(h, RUNNING + ZOMBIE_LEADER)
    os.kill(c.proc.pid, signal.SIGKILL)
    c.proc.wait()
    try:
        wait_gone(pids, 2)
    finally:
        for p in pids:
            if alive(p):
                os.kill(p, signal.SIGKILL)


def test_a_zombie_leader_ends_with_the_pages_stop(h):
    c, config, pids = start_tree(h, RUNNING + ZOMBIE_LEADER)
    h.hosted.pages["/step2"] = "go"
    accept_dialog(h, STOP_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "stopped", "error": None}}, "stop answer")
    wait_gone(pids, 2)
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


def test_a_zombie_leader_ends_with_the_connectors_own_exit(h):
    c, config, pids = start_tree(h, ["wait_file=go", "stdout=" + CONNECTED, "exit=0"] + ZOMBIE_LEADER)
    open(os.path.join(config, "go"), "w").close()
    wait_gone(pids, 2)
    eq(watched_end(h)["r"], EXITED, "the status once the connector exited")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


def test_a_group_member_ends_when_the_guard_is_killed(h):
    c, config, pids = start_tree(h, RUNNING + ["grandchild=hold"])
    os.kill(pids[1], signal.SIGKILL)
    wait_gone(pids, 2)
    eq(watched_end(h)["r"], EXITED, "the status once the guard was killed")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


if __name__ == "__main__":
    harness.main([
        test_start_and_stop_through_the_consent_dialogs,
        test_closing_the_window_ends_a_connector_that_ignores_sigterm,
        test_a_client_killed_with_sigkill_leaves_no_connector,
        test_a_zombie_leader_ends_with_a_client_killed_with_sigkill,
        test_a_zombie_leader_ends_with_the_pages_stop,
        test_a_zombie_leader_ends_with_the_connectors_own_exit,
        test_a_group_member_ends_when_the_guard_is_killed,
    ])
