"""End-to-end harness: the real client in Xvfb, talking to loopback servers.

The test build of the client sends window "main" to https://localhost/workspace,
which the HTTPS server here answers with the page of the running scenario.
Pages report back with POST /report (or, from built-in pages, whose policy
allows no connection, by navigating to /report?data=...).
Python standard library only.
"""

import contextlib
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from tls_handshake import HandshakeInHandler  # noqa: E402

REPORT_HELPER = """
<script>
function report(obj) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
}
function settle(p) {
  return p.then(v => ({ok: true, value: v}), e => ({ok: false, error: e, isString: typeof e === 'string'}));
}
function timeout(ms) { return new Promise(r => setTimeout(() => r({timeout: true}), ms)); }
</script>
"""


# rawCall(cmd, text): a call whose body the page wrote itself, handed to the
# sending half of the bridge as any page can; it resolves with the answer's
# kind ("o" or "e") and value. Put before a scenario's script.
RAW_CALL = """
let rawCallNext = 1000000;
function rawCall(cmd, text) {
  return new Promise((resolve) => {
    const id = String(rawCallNext++);
    document.addEventListener('morvane-bridge-answer', function on(event) {
      const d = event.detail, space = d.indexOf(' '), line = d.indexOf('\\n');
      if (d.slice(1, space) !== id) return;
      document.removeEventListener('morvane-bridge-answer', on);
      resolve({kind: d[0], value: JSON.parse(d.slice(line + 1))});
    });
    document.dispatchEvent(new CustomEvent('morvane-bridge-call',
        {detail: 'j' + id + ' ' + cmd.length + ' ' + text.length + '\\n' + cmd + text}));
  });
}
"""


def use_fake_docker(scenario):
    """Every client started from now on gets the fake docker (the folder in
    MORVANE_FAKE_DOCKER_BIN) first on its PATH, steered by the folder
    `scenario`. Answers the function that puts the plain environment back."""
    global client_env
    bin_dir = os.environ["MORVANE_FAKE_DOCKER_BIN"]
    plain_env = client_env

    def env_with_docker(home, display=None):
        env = plain_env(home, display)
        env["PATH"] = bin_dir + ":" + env["PATH"]
        env["FAKE_DOCKER_DIR"] = scenario
        return env

    def restore():
        global client_env
        client_env = plain_env

    client_env = env_with_docker
    return restore


@contextlib.contextmanager
def fake_docker(scenario):
    """use_fake_docker for the clients started inside."""
    restore = use_fake_docker(scenario)
    try:
        yield
    finally:
        restore()


def end_fake_gateway(scenario):
    """Kills the gateway the fake docker started for `scenario`, if one is
    left, and removes the folder."""
    pid_file = os.path.join(scenario, "gateway.pid")
    if os.path.exists(pid_file):
        try:
            os.kill(int(open(pid_file).read()), 9)
        except (ValueError, ProcessLookupError):
            pass
    shutil.rmtree(scenario, ignore_errors=True)


def page_html(script, extra_head=""):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>scenario</title>"
            + extra_head + REPORT_HELPER + "</head><body><script>" + script + "</script></body></html>")


def eq(a, b, what=""):
    """Fails with both values when they differ."""
    if a != b:
        raise AssertionError("%s: %r != %r" % (what, a, b))


class Server:
    """A loopback web server whose pages the tests set."""

    def __init__(self, host, port, cert=None, key=None):
        self.pages = {}  # path -> page text, or a function answering it at request time
        self.page_headers = {}  # path -> more response headers of that page, such as its policy
        self.files = {}
        self.slow_files = {}  # path -> (bytes, chunk size, seconds between chunks)
        self.slow_done = False  # a slow file was sent to its end
        self.reports = queue.Queue()
        self.hits = []
        # What wait_report watches by default: a function that answers
        # whether a program that could still report runs (the harness gives
        # its servers one); None: nothing is watched.
        self.reporters_running = None
        server = self

        class Handler(HandshakeInHandler, http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, code, body, ctype="text/html; charset=utf-8", headers=None):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                server.hits.append(url.path)
                if url.path == "/report":
                    data = urllib.parse.parse_qs(url.query).get("data", ["null"])[0]
                    server.reports.put(json.loads(data))
                    return self._send(200, "<p>reported</p>")
                if url.path in server.slow_files:
                    return self._send_slowly(*server.slow_files[url.path])
                if url.path in server.files:
                    data, ctype = server.files[url.path]
                    return self._send(200, data, ctype)
                page = server.pages.get(url.path)
                if page is None:
                    return self._send(404, "not found")
                self._send(200, page() if callable(page) else page, headers=server.page_headers.get(url.path))

            def _send_slowly(self, data, chunk, delay):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for at in range(0, len(data), chunk):
                        self.wfile.write(data[at:at + chunk])
                        self.wfile.flush()
                        time.sleep(delay)
                    server.slow_done = True
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                server.hits.append(url.path)
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if url.path == "/report":
                    server.reports.put(json.loads(body or b"null"))
                    return self._send(200, "{}", "application/json")
                self._send(404, "not found")

        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.httpd.daemon_threads = True
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def set_page(self, path, script, extra_head=""):
        self.pages[path] = page_html(script, extra_head)

    def set_page_later(self, path, make_script, extra_head=""):
        """A page whose script is made when the page is asked for."""
        self.pages[path] = lambda: page_html(make_script(), extra_head)

    def wait_report(self, timeout=120, running=None):
        """The next report. Fails after `timeout` seconds, or as soon as
        `running()` (by default the server's reporters_running) answers that
        no program that could report is left, so a client that died at its
        start fails the wait at once."""
        running = running or self.reporters_running
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                return self.reports.get(timeout=max(0, min(left, 0.25)))
            except queue.Empty:
                pass
            if running is not None and not running():
                # A report sent just before the end is already queued.
                try:
                    return self.reports.get_nowait()
                except queue.Empty:
                    raise AssertionError("no report from the page: the programs that could send one have ended")
            if left <= 0:
                raise AssertionError("no report from the page within %ss" % timeout)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def running(proc):
    """Whether the child `proc` (a Popen) has not ended yet; it is not
    reaped, so the test still sees it as it was."""
    if proc.returncode is not None:
        return False
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


# The numbers the harness's virtual displays take, each under a lock file of
# ours held while the display lives (flock, so it holds across pid and mount
# namespaces that share /tmp). Two runs on one machine never take the same
# number, not even when one Xvfb runs in a pid namespace of its own, where
# another's X lock file looks stale and would be replaced. The range stays
# clear of the numbers xvfb-run -a (from 99) and Xvfb -displayfd (from 0)
# pick for themselves.
FIRST_DISPLAY = 400
DISPLAY_COUNT = 200


class Display:
    def __init__(self, screen="1600x1200"):
        import fcntl
        for number in range(FIRST_DISPLAY, FIRST_DISPLAY + DISPLAY_COUNT):
            lock = open(os.path.join(tempfile.gettempdir(), "morvane-xvfb-%d.lock" % number), "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            proc = self._start(number, screen)
            if proc is not None:
                self.proc, self._lock, self.name = proc, lock, ":%d" % number
                return
            # Another X server (not one of ours) has this number.
            lock.close()
        raise AssertionError("no free display number from :%d to :%d" % (FIRST_DISPLAY, FIRST_DISPLAY + DISPLAY_COUNT - 1))

    @staticmethod
    def _start(number, screen):
        """Xvfb on display `number`, once it accepts clients (it writes its
        number then); None when it ended first. Without -noreset the server
        starts over each time its last client leaves, and refuses a client
        that connects meanwhile: a test that starts one client after another
        would meet that."""
        import select
        r, w = os.pipe()
        proc = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(w), "-screen", "0", screen + "x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 30
        try:
            while not got.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    proc.kill()
                    proc.wait()
                    raise AssertionError("Xvfb :%d did not start within 30 s" % number)
                chunk = os.read(r, 16)
                if not chunk:
                    proc.wait()
                    return None
                got += chunk
        finally:
            os.close(r)
        return proc

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self._lock.close()


def client_env(home, display=None):
    """The environment of a client (or baseline program) under test: its own
    home and data folders, the virtual display, software rendering."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": home,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "GSETTINGS_BACKEND": "memory",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
    }
    if display:
        env["DISPLAY"] = display
    return env


def launch_key(client, timeout=30):
    """The launch key of a test-build client, which that build alone leaves
    in its runtime folder for the attack tests."""
    path = os.path.join(client.data_home, "morvane-e2e-launch-key")
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                key = f.read().strip()
            if len(key) >= 32:
                return key
        time.sleep(0.05)
    raise AssertionError("the test build left no launch key")


def payloads_read(client):
    """The commands of the calls whose arguments a test-build client started
    with MORVANE_E2E_PAYLOAD_LOG=1 has read, in order."""
    path = os.path.join(client.data_home, "morvane-e2e-payloads")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


class Client:
    def __init__(self, harness, args=(), data_home=None, display=True, env=None):
        self.harness = harness
        self.data_home = data_home or harness.temp_folder("morvane-e2e-")
        env = dict(client_env(self.data_home, harness.display.name if display else None), **(env or {}))
        self.env = env
        self.stderr_path = os.path.join(self.data_home, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([harness.client] + list(args), env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.stderr.close()

    def stderr_text(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def window_id(self, timeout=30):
        # Visible windows only: a picker that has been open leaves unmapped
        # windows of the client behind that also carry the title.
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Morvane$"],
                                 env=self.harness.x_env(), capture_output=True, text=True).stdout.split()
            if out:
                return out[-1]
            if self.proc.poll() is not None:
                raise AssertionError("client ended early: %s\n%s" % (self.proc.returncode, self.stderr_text()))
            time.sleep(0.2)
        raise AssertionError("no client window")

    def close_window(self):
        subprocess.run([self.harness.wm_close, self.window_id()], env=self.harness.x_env(), check=True)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()


# What a run prints on its standard error when another run of its network
# namespace holds the loopback ports, before it waits for them.
PORT_LOCK_WAIT = "harness: waiting for the loopback ports"


def port_lock_path():
    """The lock file of the fixed loopback ports (443, 8443, 18280) of the
    network namespace this process runs in, named after the namespace's
    device and inode: a run in a namespace of its own has ports no other
    run can take, so it never waits for one, while the runs of one
    namespace take the ports in turn."""
    ns = os.stat("/proc/self/ns/net")
    return os.path.join(tempfile.gettempdir(), "morvane-e2e-ports-net-%d-%d.lock" % (ns.st_dev, ns.st_ino))


class PortLock:
    """Held (flock) from its making to close(); several checkouts on one
    machine may run their end-to-end tests at once."""

    def __init__(self):
        import fcntl
        path = port_lock_path()
        self._file = open(path, "w")
        try:
            fcntl.flock(self._file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("%s: another run in this network namespace holds %s" % (PORT_LOCK_WAIT, path),
                  file=sys.stderr, flush=True)
            fcntl.flock(self._file, fcntl.LOCK_EX)

    def close(self):
        self._file.close()


class Harness:
    def __init__(self, client, wm_close, cert, key):
        self.client = client
        self.wm_close = wm_close
        self.cert, self.key = cert, key
        self._port_lock = PortLock()
        self.display = Display()
        self.hosted = Server("127.0.0.1", 443, cert, key)
        self.foreign = Server("127.0.0.1", 0)
        self.hosted.reporters_running = self.foreign.reporters_running = self.clients_running
        self.clients = []
        self.folders = []

    def temp_folder(self, prefix):
        """A new folder under the temporary directory, removed when the test
        ends, whether it passed or not."""
        folder = tempfile.mkdtemp(prefix=prefix)
        self.folders.append(folder)
        return folder

    def clients_running(self):
        """Whether a client this harness started still runs (True before the
        first start: a page cannot report yet, and the wait is the test's)."""
        return not self.clients or any(running(c.proc) for c in self.clients)

    def x_env(self):
        return dict(os.environ, DISPLAY=self.display.name)

    def start(self, **kw):
        c = Client(self, **kw)
        self.clients.append(c)
        return c

    def close(self):
        for c in self.clients:
            c.kill()
        self.hosted.close()
        self.foreign.close()
        self.display.close()
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
        self._port_lock.close()


def main(tests):
    """Runs the named test functions (all when none is named), each given a
    new Harness, or what its attribute make_harness makes from the same
    arguments."""
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--wm-close", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--update-key", default="")
    p.add_argument("--fake-morvane", default="")
    p.add_argument("names", nargs="*")
    a = p.parse_args()
    chosen = [t for t in tests if not a.names or t.__name__ in a.names]
    passed = failed = 0
    for test in chosen:
        h = getattr(test, "make_harness", Harness)(a.client, a.wm_close, a.cert, a.key)
        h.update_key = a.update_key
        h.fake_morvane = a.fake_morvane
        try:
            test(h)
            passed += 1
            print("PASS", test.__name__, flush=True)
        except Exception:
            failed += 1
            print("FAIL", test.__name__, flush=True)
            traceback.print_exc()
            for c in h.clients:
                print("--- client stderr ---\n" + c.stderr_text(), flush=True)
        finally:
            h.close()
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or not chosen else 0)
