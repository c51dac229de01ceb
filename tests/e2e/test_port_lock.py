"""Two end-to-end runs at once on one machine: in network namespaces of their
own they take their loopback ports at once and both pass; in one namespace
the second waits for the first's ports and both pass in turn.

Each run is this program again (run_beside), started under `unshare --net`
or `nsenter --net`. It takes its harness (the port lock, a display, the
servers on 443), writes its mark "ready-<name>" in the shared folder, waits
for the mark "go", then opens the client on the hosted page and closes it.
Whether a run waited for the lock is what the harness printed, so the check
needs no clock; the deadlines below only stop a run that hangs."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

FOLDER = "MORVANE_E2E_PORT_LOCK_FOLDER"
NAME = "MORVANE_E2E_PORT_LOCK_RUN"
READY_SECONDS = 120
GO_SECONDS = 150
END_SECONDS = 120


def run_beside(h):
    """One of the two runs: holds its harness until the test says go."""
    folder, name = os.environ[FOLDER], os.environ[NAME]
    open(os.path.join(folder, "ready-" + name), "w").close()
    deadline = time.monotonic() + GO_SECONDS
    while not os.path.exists(os.path.join(folder, "go")):
        if time.monotonic() > deadline:
            raise AssertionError("no go within %d s" % GO_SECONDS)
        time.sleep(0.05)
    h.hosted.set_page("/workspace", "report({url: location.href});")
    c = h.start()
    eq(h.hosted.wait_report(), {"url": "https://localhost/workspace"}, "hosted page")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


class Launcher:
    """What the tests that start the runs get instead of a harness: the
    client's arguments and a folder, with no port lock, display or server
    of their own, so the runs wait on nothing but each other."""

    def __init__(self, client, wm_close, cert, key):
        self.client, self.wm_close, self.cert, self.key = client, wm_close, cert, key
        self.clients = []
        self.folder = tempfile.mkdtemp(prefix="morvane-e2e-port-lock-")

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Run:
    """A run of run_beside, its output in <folder>/<name>.log, in a process
    group of its own (with its Xvfb) so that a hung run can be ended whole."""

    def __init__(self, h, folder, name, enter):
        self.folder, self.name = folder, name
        self.log_path = os.path.join(folder, name + ".log")
        command = [sys.executable, os.path.abspath(__file__), "--client", h.client, "--wm-close", h.wm_close,
                   "--cert", h.cert, "--key", h.key, "run_beside"]
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(enter + command, stdout=log, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, **{FOLDER: folder, NAME: name}),
                                         start_new_session=True)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def ready(self):
        return os.path.exists(os.path.join(self.folder, "ready-" + self.name))

    def waited(self):
        return harness.PORT_LOCK_WAIT in self.log()

    def settled(self):
        """Whether the run holds its ports or has said that it waits for them."""
        return self.ready() or self.waited()

    def net_namespace(self):
        return os.readlink("/proc/%d/ns/net" % self.proc.pid)

    def end(self):
        """The run's exit code; a run still going after END_SECONDS is killed."""
        try:
            return self.proc.wait(timeout=END_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("run %s did not end within %d s:\n%s" % (self.name, END_SECONDS, self.log()))

    def kill(self):
        """Ends the run and its Xvfb (before the go it has started no client)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def own_namespace():
    return ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def wait_for(runs):
    """Waits until every run holds its ports or has said that it waits for
    them; fails at once when a run ends first."""
    deadline = time.monotonic() + READY_SECONDS
    while not all(r.settled() for r in runs):
        for r in runs:
            if r.proc.poll() is not None and not r.settled():
                raise AssertionError("run %s ended (%s) before it took its ports:\n%s"
                                     % (r.name, r.proc.returncode, r.log()))
        if time.monotonic() > deadline:
            raise AssertionError("not every run took its ports or waited for them within %d s" % READY_SECONDS)
        time.sleep(0.05)


def finish(folder, runs):
    """Lets the runs go, waits for each to end, then checks that each passed
    its test."""
    open(os.path.join(folder, "go"), "w").close()
    faults = []
    for r in runs:
        try:
            code = r.end()
        except AssertionError as e:
            faults.append(str(e))
            continue
        if code != 0 or "PASS run_beside" not in r.log():
            faults.append("run %s ended %s:\n%s" % (r.name, code, r.log()))
    if faults:
        raise AssertionError("\n".join(faults))


def check_runs(folder, runs, check):
    """check() while every run waits for the go, then the runs' end; a run
    that check() finds wrong may wait for a lock that is never freed, so on
    a failure they are all killed."""
    try:
        check()
    except BaseException:
        for r in runs:
            r.kill()
        raise
    finish(folder, runs)


def test_runs_in_namespaces_of_their_own_take_the_ports_at_once(h):
    runs = [Run(h, h.folder, name, own_namespace()) for name in ("a", "b")]

    def check():
        wait_for(runs)
        if runs[0].net_namespace() == runs[1].net_namespace():
            raise AssertionError("both runs are in one network namespace")
        for r in runs:
            if r.waited():
                raise AssertionError("run %s waited for the other's ports:\n%s" % (r.name, r.log()))

    check_runs(h.folder, runs, check)


def test_runs_in_one_namespace_take_the_ports_in_turn(h):
    first = Run(h, h.folder, "first", own_namespace())
    runs = [first]

    def check():
        wait_for(runs)
        if first.waited():
            raise AssertionError("the first run waited for ports no run holds:\n" + first.log())
        runs.append(Run(h, h.folder, "second", ["nsenter", "--net=/proc/%d/ns/net" % first.proc.pid]))
        wait_for(runs)
        eq(runs[1].net_namespace(), first.net_namespace(), "the second run's network namespace")
        if not runs[1].waited() or runs[1].ready():
            raise AssertionError("the second run took the ports the first holds:\n" + runs[1].log())

    check_runs(h.folder, runs, check)


test_runs_in_namespaces_of_their_own_take_the_ports_at_once.make_harness = Launcher
test_runs_in_one_namespace_take_the_ports_in_turn.make_harness = Launcher


if __name__ == "__main__":
    harness.main([test_runs_in_namespaces_of_their_own_take_the_ports_at_once,
                  test_runs_in_one_namespace_take_the_ports_in_turn, run_beside])
