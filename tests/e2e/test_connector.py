"""End-to-end tests of the outbound connector: the real client with the fake
companion program and morvane-guard beside it, the start and stop asked for
from the hosted page through the real bridge, the real GTK consent dialogs
answered with xdotool, and the client's ends (window closed, SIGKILL)."""

import ctypes
import os
import shlex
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


def recorded_ns(rec):
    """The pid namespace the record's pids belong to (its inode number): the
    connector's container where the guard made one."""
    return int(rec["pid_ns"][0].partition("[")[2].rstrip("]"))


def in_container(rec, client_ns=None):
    return recorded_ns(rec) != (client_ns or os.stat("/proc/self/ns/pid").st_ino)


def seen_pids(rec, keys):
    """The recorded pids of `keys` ((key, index) pairs) by their pid here;
    "ppid" names the guard: in a container, the parent of its init. A pid
    that is not there is -1."""
    inner = namespace_processes(recorded_ns(rec))
    out = []
    for key, i in keys:
        pid = inner.get(int(rec[key][i]), -1) if rec[key][i] != "0" else 0
        if key == "ppid" and int(rec[key][i]) == 1 and pid > 0:
            with open("/proc/%d/status" % pid) as f:
                pid = [int(line.split()[1]) for line in f if line.startswith("PPid:")][0]
        out.append(pid)
    return out


def connector_pids(config, timeout=10):
    """The connector's pid, the guard, its grandchild and the escapers that
    left its group, as the fake recorded them (the record comes once the
    escapers have left), by their pid here."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            rec = record(config)
            if "connect" in rec.get("arg", []):
                keys = [("pid", 0), ("ppid", 0), ("grandchild", 0)] + [("escaper", i) for i in range(len(rec.get("escaper", [])))]
                return seen_pids(rec, keys)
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
    kill_client(c, pids, 10)


def kill_client(c, pids, limit):
    """SIGKILL to the client; nothing of `pids` may run `limit` s later. What
    does is killed, and reaped where it came to this subreaper."""
    os.kill(c.proc.pid, signal.SIGKILL)
    c.proc.wait()
    try:
        wait_gone(pids, limit)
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
    pids = seen_pids(rec, [(k, 0) for k in ("pid", "ppid", "grandchild", "zombie_leader") if k in rec and rec[k][0] != "0"])
    for p in pids:
        if not alive(p):
            raise AssertionError("%d of %r is not running" % (p, pids))
    if "zombie_leader" in rec:
        with open("/proc/%d/stat" % pids[-1]) as f:
            eq(f.read().rpartition(")")[2].split()[0], "Z", "the zombie leader's first thread")
    return c, config, pids


def watched_end(h):
    h.hosted.pages["/step2"] = "watch"
    return h.hosted.wait_report(timeout=60)


def test_a_zombie_leader_ends_with_a_client_killed_with_sigkill(h):
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans come here
    c, config, pids = start_tree(h, RUNNING + ZOMBIE_LEADER)
    kill_client(c, pids, 2)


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


# /proc mounted hidepid=2 and the client an ordinary user: a descendant that
# made itself not dumpable and one that runs a set-user-ID program cannot be
# seen by the user in /proc; the client runs in a private mount and pid
# namespace whose first process only reaps, so that its end takes nothing
# with it.
USER = 65534


def namespace_processes(ns):
    """{pid in the namespace: pid here} of the processes of pid namespace
    `ns` (an inode number)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat("/proc/%s/ns/pid" % name).st_ino != ns:
                continue
            with open("/proc/%s/status" % name) as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        out[int(line.split()[-1])] = int(name)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return out


# What the first process of a HiddenClient's namespace runs once it has
# started the client: it reaps every child, and pauses where none is left.
REAPER = """
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.05)
"""


class HiddenClient:
    """The client as USER in its namespace, with /proc hidepid=2 there
    (mounted with `proc_options`). Its window carries its pid in the
    namespace, so it is found by its title."""

    def __init__(self, h, data_home, proc_options="hidepid=2"):
        self.harness = h
        self.stderr_path = os.path.join(data_home, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        # The namespace's first process reaps its orphans until the test
        # kills it, and forks nothing meanwhile: where the test caps the
        # processes and the cap is full, a fork that fails would end it, and
        # with it every process of the namespace, the tree under test too.
        script = ('mount -t proc -o %s proc /proc || exit 1; '
                  '(exec setpriv --reuid=%d --regid=%d --clear-groups -- "$0") & '
                  'exec %s -c %s') % (proc_options, USER, USER, shlex.quote(sys.executable), shlex.quote(REAPER))
        self.proc = subprocess.Popen(["unshare", "--mount", "--pid", "--fork", "--propagation", "private",
                                      "--kill-child", "sh", "-c", script, h.client],
                                     env=harness.client_env(data_home, h.display.name), stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)
        h.clients.append(self)
        deadline = time.time() + 120
        self.ns = self.pid = None
        while time.time() < deadline and self.pid is None:
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    init = int(f.read().split()[0])
                self.ns = os.stat("/proc/%d/ns/pid" % init).st_ino
                for outer in namespace_processes(self.ns).values():
                    if os.readlink("/proc/%d/exe" % outer).endswith("/morvane-client-gtk"):
                        self.pid = outer
            except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError, ValueError):
                pass
            if self.proc.poll() is not None:
                raise AssertionError("the namespace ended: %s\n%s" % (self.proc.returncode, self.stderr_text()))
            time.sleep(0.05)
        if self.pid is None:
            raise AssertionError("no client in the namespace")

    def window_id(self, timeout=180):
        """The client's window. A busy machine may take well over 30 s to
        show the first window of a client that runs as another user with
        software rendering; a client that ended (it could not open the
        display, say) fails the wait at once."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = x(self.harness, "xdotool", "search", "--onlyvisible", "--name", "^Morvane$").stdout.split()
            if out:
                return out[-1]
            if not alive(self.pid) or self.proc.poll() is not None:
                raise AssertionError("the client ended before its window showed\n" + self.stderr_text())
            time.sleep(0.2)
        raise AssertionError("no client window\n" + self.stderr_text())

    def stderr_text(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        # The namespace's first process goes with unshare, and every process
        # of the namespace with it.
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()


def prepare_for_user(h, connect_lines):
    """prepare() for a client run as USER: its folders handed to USER."""
    data_home, config = prepare(h, connect_lines)
    os.chmod(os.path.dirname(h.client), 0o755)
    for root, dirs, files in os.walk(data_home):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, USER, USER)
    return data_home, config


def start_hidden_tree(h, end_lines):
    """Starts the client as USER and, from its page, a connector that starts
    the two hidden descendants; answers the client, the configuration folder
    and, by their pids here, the connector, the guard and the two."""
    folder = os.path.dirname(h.client)
    helper = os.path.join(folder, "helper")
    shutil.copy2("/usr/bin/sleep" if os.path.exists("/usr/bin/sleep") else "/bin/sleep", helper)
    os.chmod(helper, 0o4755)
    data_home, config = prepare_for_user(h, end_lines + ["hidden=1", "setuid_helper=%s" % helper])
    c = HiddenClient(h, data_home)
    c.window_id()
    start_connector(h, config)
    rec = record(config)
    eq(rec.get("visible"), ["0", "0"], "the hidden descendants, as the user sees /proc")
    pids = seen_pids(rec, (("pid", 0), ("ppid", 0), ("hidden", 0), ("hidden", 1)))
    for p in pids:
        if not alive(p):
            raise AssertionError("%d of %r is not running" % (p, pids))
    with open("/proc/%d/status" % pids[3]) as f:
        uids = [line.split()[1:3] for line in f if line.startswith("Uid:")][0]
    # In the guard's container (a user namespace: the client is an ordinary
    # user) a set-user-ID program gains nothing.
    container = in_container(rec, c.ns)
    eq(uids, [str(USER), str(USER) if container else "0"], "the set-user-ID helper's real and effective user")
    return c, config, pids


def test_hidden_descendants_end_with_a_client_killed_with_sigkill(h):
    c, config, pids = start_hidden_tree(h, RUNNING)
    os.kill(c.pid, signal.SIGKILL)
    wait_gone(pids, 2)


def test_hidden_descendants_end_with_the_pages_stop(h):
    c, config, pids = start_hidden_tree(h, RUNNING)
    h.hosted.pages["/step2"] = "go"
    accept_dialog(h, STOP_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "stopped", "error": None}}, "stop answer")
    wait_gone(pids, 2)


def test_hidden_descendants_end_with_the_connectors_own_exit(h):
    c, config, pids = start_hidden_tree(h, ["wait_file=go", "stdout=" + CONNECTED, "exit=0"])
    open(os.path.join(config, "go"), "w").close()
    wait_gone(pids, 2)
    eq(watched_end(h)["r"], EXITED, "the status once the connector exited")


# What a descendant may do to the guard from inside the session: open the
# guard's lifeline anew for writing through /proc/<guard>/fd/3 and hold it,
# or trace the connector and never wait, so that its exit shows to that
# tracer alone. The guard watches the client and the connector themselves.
def test_a_lifeline_held_by_a_descendant_ends_with_a_client_killed_with_sigkill(h):
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans come here
    c, config, pids = start_tree(h, RUNNING + ["reopen_lifeline=1"])
    rec = record(config)
    eq(rec["reopened"], ["0"], "the descendant's open of the lifeline (0: it holds a write end)")
    holder = seen_pids(rec, [("lifeline_holder", 0)])
    if not alive(holder[0]):
        raise AssertionError("the lifeline's holder is not running")
    kill_client(c, pids + holder, 2)


def test_a_traced_connectors_exit_reads_as_its_exit(h):
    """The client as USER, so that the connector runs in the user's container
    (where the machine gives one): its tracer, a process of the same user,
    keeps its exit from the container's init."""
    data_home, config = prepare_for_user(h, ["wait_file=go", "stdout=" + CONNECTED, "exit=0", "trace_connector=1"])
    c = HiddenClient(h, data_home)
    c.window_id()
    start_connector(h, config)
    rec = record(config)
    eq(rec["traced"], ["0"], "the descendant's seize of the connector")
    pids = seen_pids(rec, (("pid", 0), ("ppid", 0), ("tracer", 0)))
    for p in pids:
        if not alive(p):
            raise AssertionError("%d of %r is not running" % (p, pids))
    print("the connector %s" % ("in the user's container" if in_container(rec, c.ns) else "in the walked tree"))
    open(os.path.join(config, "go"), "w").close()
    wait_gone(pids, 2)
    eq(watched_end(h)["r"], EXITED, "the status once the connector exited")


def test_a_refused_map_runs_the_connector_in_the_walked_tree(h):
    """The client as USER with /proc read-only in its namespace: the user
    namespace can be made, but writing its map fails with EROFS. The guard
    falls back to the walked tree (or fails the start as an isolation
    failure), never reports a connector that did not run as started."""
    data_home, config = prepare_for_user(h, RUNNING)
    c = HiddenClient(h, data_home, "ro,hidepid=2")
    c.window_id()
    h.hosted.pages["/step1"] = "go"
    accept_dialog(h, START_TITLE)
    r = h.hosted.wait_report()
    if not r["r"]["ok"]:
        eq(r["r"]["error"], "workspace_cli_process_isolation_failed", "the start's failure")
        return
    eq(r["r"]["value"]["state"], "starting", "start answer")
    pids = connector_pids(config)
    eq(in_container(record(config), c.ns), False, "the connector in a container")
    h.hosted.pages["/step2"] = "go"
    accept_dialog(h, STOP_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "stopped", "error": None}}, "stop answer")
    wait_gone(pids[:2], 2)


def pids_cap(limit):
    """Moves this process (and so what it starts from now on) into a pids
    cgroup of its own that holds at most `limit` tasks; answers (None, a
    function that moves it back and removes the cgroup once its processes
    have ended, its attribute tasks() how many tasks the cgroup holds now and
    limit the limit), or (why not, None) when the machine has none: then the
    test skips."""
    v2 = v1 = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "":
                v2 = path
            elif controllers == "pids":
                v1 = path
    roots = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            fields, rest = fields.split(), rest.split()
            if fields[3] != "/":
                continue
            if rest[0] == "cgroup2":
                roots.setdefault("v2", fields[4])
            elif rest[0] == "cgroup" and "pids" in rest[2].split(","):
                roots["v1"] = fields[4]
    why = []
    for kind, path in (("v2", v2), ("v1", v1)):
        if kind not in roots or path is None:
            continue
        parent = roots[kind] + ("" if path == "/" else path)
        try:
            if kind == "v2":
                with open(parent + "/cgroup.subtree_control") as f:
                    if "pids" not in f.read().split():
                        why.append("pids not enabled in " + parent)
                        continue
            folder = "%s/morvane-e2e-%d" % (parent, os.getpid())
            os.mkdir(folder)
            with open(folder + "/pids.max", "w") as f:
                f.write("%d\n" % limit)
            with open(folder + "/cgroup.procs", "w") as f:
                f.write("0")

            def release(parent=parent, folder=folder):
                with open(parent + "/cgroup.procs", "w") as f:
                    f.write("0")
                deadline = time.time() + 10
                while True:
                    try:
                        os.rmdir(folder)
                        return
                    except OSError:
                        if time.time() > deadline:
                            raise
                        time.sleep(0.05)

            def tasks(folder=folder):
                with open(folder + "/pids.current") as f:
                    return int(f.read())
            release.tasks, release.limit = tasks, limit
            return None, release
        except OSError as e:
            why.append("%s: %s" % (parent, e))
    return "; ".join(why) or "no pids cgroup hierarchy", None


def session_members(sid):
    """The running processes here of session `sid`."""
    out = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.getsid(int(name)) == sid and alive(int(name)):
                out.append(int(name))
        except (ProcessLookupError, PermissionError):
            pass
    return out


def test_a_deep_chain_ends_with_the_pages_stop(h):
    """A live chain 8,000 deep whose first link left the session, through
    the real client and its stop dialog: nothing of it, nor the guard, runs
    2 s after the stop, and the page's stop answers as for any connector.
    Capped: the client's threads, WebKit's processes and the chain."""
    why, release = pids_cap(8000 + 2000)
    if why:
        print("SKIP: no pids cgroup to cap the chain with: " + why)
        return
    try:
        deep_chain_through_the_client(h)
    finally:
        release()


def deep_chain_through_the_client(h):
    data_home, config = prepare(h, RUNNING + ["chain=8000"])
    c = h.start(data_home=data_home)
    c.window_id()
    start_connector(h, config)
    rec = record(config)
    if rec["chain_last"][0] == "0":
        raise AssertionError("the chain could not grow")
    guard, first, last = seen_pids(rec, (("ppid", 0), ("chain", 0), ("chain_last", 0)))
    for p in (guard, first, last):
        if not alive(p):
            raise AssertionError("%d of the guard and the chain's ends is not running" % p)
    eq(os.getsid(first), first, "the chain's first link leads a session of its own")
    eq(in_container(rec), True, "the connector runs in a container of its own")
    h.hosted.pages["/step2"] = "go"
    accept_dialog(h, STOP_TITLE)
    r = h.hosted.wait_report()
    eq(r["r"], {"ok": True, "value": {"state": "stopped", "error": None}}, "stop answer")
    deadline = time.time() + 2
    while time.time() < deadline and (alive(guard) or session_members(first)):
        time.sleep(0.05)
    left = session_members(first)
    if alive(guard) or left:
        raise AssertionError("2 s after the stop the guard %s and %d of the chain still run"
                             % ("still runs" if alive(guard) else "has ended", len(left)))
    c.close_window()
    eq(c.wait_exit(), 0, "exit code after closing the window")


STORM_CHAINS = 128


def test_a_storm_of_orphans_ends_with_a_client_killed_in_the_walked_tree(h):
    """The client as USER with /proc read-only in its namespace, so that the
    guard walks the tree (see the refused map's test; where the start fails
    as an isolation failure instead, there is no walked tree to test), and a
    connector that starts fork_storm: 128 chains of fork-and-exit links of a
    bare program, each link in a session of its own, so that orphans come to
    the guard, their subreaper, for as long as the storm lasts. Nothing of the
    tree, nor the guard, runs 4 s after the client's SIGKILL: the guard hears
    the end once the client's last thread has gone, which on the storm's two
    cores can take a good part of that (1.1-2.0 s in all here). The storm
    starts once the connector runs and runs, every chain forking, once
    fork_storm says so, and its orphans, waiting to be
    reaped, fill the cap before the SIGKILL. The client runs on two cores, as
    on the smallest machine the tests run on (on many cores the links' exits
    queue in the kernel and the guard keeps up). Capped: the client's threads,
    WebKit's processes and room for the storm's backlog of orphans."""
    why, release = pids_cap(16 * STORM_CHAINS + 2000)
    if why:
        print("SKIP: no pids cgroup to cap the storm with: " + why)
        return
    c = None
    try:
        c = storm_through_the_client(h, release)
    finally:
        if c is not None:
            c.kill()
        release()


def storm_through_the_client(h, cap):
    data_home, config = prepare_for_user(h, RUNNING)
    storm = os.path.join(config, "fork_storm")
    shutil.copy2(os.path.join(os.path.dirname(h.fake_morvane), "fork_storm"), storm)
    go, mark = os.path.join(config, "storm-go"), os.path.join(config, "storm-forking")
    # The scenario's last section is the connector's.
    with open(os.path.join(config, "fake-scenario.txt"), "a") as f:
        f.write("spawn=%s %d %s %s 600\n" % (storm, STORM_CHAINS, go, mark))
    c = HiddenClient(h, data_home, "ro,hidepid=2")
    c.window_id()
    # Its threads, and so the guard and the connector it starts.
    two = set(sorted(os.sched_getaffinity(0))[:2])
    for tid in os.listdir("/proc/%d/task" % c.pid):
        os.sched_setaffinity(int(tid), two)
    h.hosted.pages["/step1"] = "go"
    accept_dialog(h, START_TITLE)
    r = h.hosted.wait_report()
    if not r["r"]["ok"]:
        eq(r["r"]["error"], "workspace_cli_process_isolation_failed", "the start's failure")
        print("SKIP: the guard could not walk the tree either")
        return c
    eq(r["r"]["value"]["state"], "starting", "start answer")
    connector, guard = connector_pids(config)[:2]
    rec = record(config)
    eq(in_container(rec, c.ns), False, "the connector in a container")
    if rec["spawned"][0] == "0":
        raise AssertionError("fork_storm could not be started")
    open(go, "w").close()
    deadline = time.time() + 120
    while time.time() < deadline and not os.path.exists(mark):
        time.sleep(0.05)
    with open(mark) as f:
        eq(f.read(), "%d\n" % STORM_CHAINS, "chains that fork")
    # Its orphans wait in a backlog that fills the cap.
    while time.time() < deadline and cap.tasks() < cap.limit - STORM_CHAINS:
        time.sleep(0.05)
    if cap.tasks() < cap.limit - STORM_CHAINS:
        raise AssertionError("the storm's orphans never filled the cap: %d tasks" % cap.tasks())
    os.kill(c.pid, signal.SIGKILL)
    t0 = time.time()
    left = tree_running(c.ns, guard, connector)
    while left and time.time() - t0 < 4:
        time.sleep(0.02)
        left = tree_running(c.ns, guard, connector)
    print("every process of the tree gone %.0f ms after the SIGKILL" % (1000 * (time.time() - t0)))
    if left:
        raise AssertionError("4 s after the client's SIGKILL %d of the tree still run: %r" % (len(left), left[:20]))
    return c


def tree_running(ns, guard, connector):
    """The running processes here of the connector's tree in pid namespace
    `ns`: the guard, the connector and every process of fork_storm."""
    out = [p for p in (guard, connector) if alive(p)]
    for outer in namespace_processes(ns).values():
        try:
            with open("/proc/%d/comm" % outer) as f:
                if f.read().strip() == "fork_storm" and alive(outer):
                    out.append(outer)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return out


if __name__ == "__main__":
    harness.main([
        test_start_and_stop_through_the_consent_dialogs,
        test_closing_the_window_ends_a_connector_that_ignores_sigterm,
        test_a_client_killed_with_sigkill_leaves_no_connector,
        test_a_zombie_leader_ends_with_a_client_killed_with_sigkill,
        test_a_zombie_leader_ends_with_the_pages_stop,
        test_a_zombie_leader_ends_with_the_connectors_own_exit,
        test_a_group_member_ends_when_the_guard_is_killed,
        test_hidden_descendants_end_with_a_client_killed_with_sigkill,
        test_hidden_descendants_end_with_the_pages_stop,
        test_hidden_descendants_end_with_the_connectors_own_exit,
        test_a_deep_chain_ends_with_the_pages_stop,
        test_a_lifeline_held_by_a_descendant_ends_with_a_client_killed_with_sigkill,
        test_a_traced_connectors_exit_reads_as_its_exit,
        test_a_refused_map_runs_the_connector_in_the_walked_tree,
        test_a_storm_of_orphans_ends_with_a_client_killed_in_the_walked_tree,
    ])
