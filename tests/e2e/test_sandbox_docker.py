"""End-to-end tests of the local sandbox against a real Docker daemon and a
real registry (docker_daemon.py): the page drives the sandbox commands
through the real bridge, one command at a time as each test asks, and the
tests look at what Docker made of them (docker container inspect, the
registry's log, what the test gateway inside the container received).

The program runs itself again in namespaces of its own (docker_daemon.py);
the client, its pages' server and Xvfb run in there with the daemon. The
test images come from MORVANE_E2E_IMAGES (made at configure time by
sandbox_images.py); the authentication API base of the build from
MORVANE_E2E_AUTH_API_BASE."""

import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import docker_daemon  # noqa: E402
import harness  # noqa: E402
from harness import eq  # noqa: E402

GATEWAY = "morvane-local-gateway"
CONTROLLER = "morvane-sandbox-controller"
GRANT = "0123456789abcdef" * 4
TOOL_GRANT = "fedcba9876543210" * 4
CONTENT = 'say "hi" \\ then\nbye, ünïcode ✓'
START = {"apiOrigin": "https://localhost", "runtimeGrant": GRANT, "model": "model-1", "models": ["a", "b.c"]}
TURN = {"owner_id": "owner-1", "session_id": "s" * 32, "entry_id": "e" * 32, "profile": "default",
        "turn": 4, "content": CONTENT, "tool_grant": TOOL_GRANT, "model": "model-1"}
ECHO = {"content": "echo: " + CONTENT, "steps": [{"gateway": "image", "turn": 4}]}
STATUS_NONE = {"docker": False, "images": False, "running": False}


def ok(value):
    return {"ok": True, "value": value}


def fail(code):
    return {"ok": False, "error": code, "isString": True}


class Page:
    """The hosted page as a remote control: each call() hands one command to
    the page loaded last, which invokes it and reports the settled answer.
    A page that is not the last one loaded gets nothing more."""

    SCRIPT = """
(async () => {
  for (;;) {
    let cmd;
    try { cmd = await (await fetch('/next/%d')).json(); } catch (e) { await timeout(200); continue; }
    if (cmd.wait) continue;
    const answered = settle(window.morvane.invoke(cmd.name, cmd.args)).then((r) => report({id: cmd.id, result: r}));
    if (!cmd.overlap) await answered;
  }
})();
"""

    def __init__(self, server):
        self.server = server
        self.changed = threading.Condition()
        self.pending = []  # commands no page has taken yet
        self.serial = 0
        self.current = None  # the serial of the page that takes commands
        self.ids = 0
        self.answers = {}  # answers come in that no one waited for yet, by id
        server.set_page_later("/workspace", self._script)

    def _script(self):
        with self.changed:
            self.serial += 1
            serial = self.current = self.serial
            self.changed.notify_all()
        self.server.pages["/next/%d" % serial] = lambda: self._next(serial)
        return self.SCRIPT % serial

    def _next(self, serial):
        deadline = time.monotonic() + 20
        with self.changed:
            while self.current == serial and time.monotonic() < deadline:
                if self.pending:
                    return json.dumps(self.pending.pop(0))
                self.changed.wait(max(0, deadline - time.monotonic()))
        return '{"wait": true}'

    def detach(self):
        """The page of a client that is about to close gets no command."""
        with self.changed:
            self.current = None
            self.changed.notify_all()

    def send(self, name, args=None, overlap=False):
        """Hands one command to the page; with `overlap` the page takes the
        next one before this one is answered. Answers the command's id."""
        self.ids += 1
        with self.changed:
            self.pending.append({"id": self.ids, "name": name, "args": args or {}, "overlap": overlap})
            self.changed.notify_all()
        return self.ids

    def answer(self, id, name, timeout=120):
        """The settled answer of the command `id` (named `name`)."""
        deadline = time.monotonic() + timeout
        while id not in self.answers:
            try:
                r = self.server.wait_report(timeout=max(1, deadline - time.monotonic()))
            except AssertionError:
                raise AssertionError("no answer to %s within %ss; the page server's last requests: %r"
                                     % (name, timeout, self.server.hits[-12:]))
            self.answers[r.get("id")] = r["result"]
        return self.answers.pop(id)

    def call(self, name, args=None, timeout=120):
        return self.answer(self.send(name, args), name, timeout)


class Sandbox:
    """One test's daemon, client and page."""

    def __init__(self, h):
        self.h = h
        self.began = time.monotonic()
        self.daemon = docker_daemon.Daemon(os.environ["MORVANE_E2E_IMAGES"])
        self.page = Page(h.hosted)
        self.plain_env = harness.client_env
        shim_path = self.daemon.client_path

        def env_with_docker(home, display=None):
            env = self.plain_env(home, display)
            env["PATH"] = shim_path(env["PATH"])
            return env

        harness.client_env = env_with_docker
        self.client = None

    def start_client(self):
        self.client = self.h.start()
        return self.client

    def close_client(self):
        self.page.detach()
        self.client.close_window()
        eq(self.client.wait_exit(), 0, "exit code after closing the window")
        return self.client.stderr_text()

    def call(self, name, args=None):
        t0 = time.monotonic()
        r = self.page.call(name, args)
        print("%6.1fs %s: %.1fs" % (t0 - self.began, name, time.monotonic() - t0), flush=True)
        return r

    def calls_since(self, mark):
        return self.daemon.calls()[mark:]

    def container(self):
        return self.daemon.inspect("container", GATEWAY)

    def volume_log(self):
        """What the test gateway recorded in its volume: one dictionary per
        request, "start" entries for each start of its process."""
        volume = self.daemon.inspect("volume", GATEWAY)
        out, current = [], None
        path = os.path.join(volume["Mountpoint"], "requests.log")
        if not os.path.exists(path):
            return out
        with open(path, encoding="ascii") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ")
                if parts[0] == "start":
                    out.append({"start": int(parts[2])})
                elif parts[0] == "request":
                    current = {"headers": []}
                elif parts[0] == "line":
                    current["line"] = docker_daemon.unhex(parts[1])
                elif parts[0] == "header":
                    current["headers"].append((docker_daemon.unhex(parts[1]),
                                               docker_daemon.unhex(parts[2] if len(parts) > 2 else "")))
                elif parts[0] == "body":
                    current["body"] = bytes.fromhex(parts[1] if len(parts) > 1 else "").decode("utf-8")
                elif parts[0] in ("verdict", "status"):
                    current[parts[0]] = parts[1]
                elif parts[0] == "end":
                    out.append(current)
        return out

    def close(self):
        harness.client_env = self.plain_env
        self.daemon.close()


def args_of(calls):
    return [c["args"] for c in calls]


def ready():
    """One readiness request of our own to the published port."""
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("http://127.0.0.1:18280/readyz", timeout=3) as answer:
            return answer.status == 200
    except OSError:
        return False


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check_turn_requests(requests, secret, issued_from, issued_to):
    """The two requests of one turn as the gateway received them: headers,
    bodies byte for byte, one token that verifies with the HMAC secret."""
    ids = '"entry_id":"%s","owner_id":"owner-1","profile":"default","session_id":"%s"' % ("e" * 32, "s" * 32)
    ensure, message = requests
    eq(ensure["line"], "POST /v1/sessions/ensure HTTP/1.1", "first request of the turn")
    eq(message["line"], "POST /v1/sessions/message HTTP/1.1", "second request of the turn")
    eq(ensure["body"], '{%s,"version":"session.v1"}' % ids, "session body")
    eq(message["body"], '{"content":%s,%s,"turn":4,"version":"session.v1"}'
       % (json.dumps(CONTENT, ensure_ascii=False), ids), "message body")
    ours = {"authorization", "content-type", "x-morvane-tool-grant", "x-morvane-model"}
    ensure_headers = [(k.lower(), v) for k, v in ensure["headers"] if k.lower() in ours]
    message_headers = [(k.lower(), v) for k, v in message["headers"] if k.lower() in ours]
    token = ensure_headers[0][1][len("Bearer "):]
    eq(ensure_headers, [("authorization", "Bearer " + token), ("content-type", "application/json")],
       "session request headers")
    eq(message_headers, [("authorization", "Bearer " + token), ("x-morvane-tool-grant", TOOL_GRANT),
                         ("x-morvane-model", "model-1"), ("content-type", "application/json")],
       "message request headers (the same token)")
    eq([ensure["verdict"], message["verdict"]], ["ok", "ok"], "the gateway's own check of the token")
    eq([ensure["status"], message["status"]], ["200", "200"], "the gateway's answers")
    version, claims, mac = token.split(".")
    eq(version, "v1", "token version")
    if "=" in claims + mac or len(mac) != 43:
        raise AssertionError("token parts: %r" % token)
    want = hmac.new(secret.encode("ascii"), ("v1." + claims).encode("ascii"), hashlib.sha256).digest()
    eq(b64url_decode(mac), want, "MAC keyed with the text of the container's HMAC secret")
    text = b64url_decode(claims).decode("utf-8")
    iat = json.loads(text)["iat"]
    eq(text, '{"owner_id":"owner-1","session_id":"%s","entry_id":"%s","profile":"default","iat":%d,"exp":%d}'
       % ("s" * 32, "e" * 32, iat, iat + 600), "claims")
    if not int(issued_from) <= iat <= int(issued_to) + 1:
        raise AssertionError("iat %d outside %s..%s" % (iat, issued_from, issued_to))


def turn_and_requests(s, what):
    """Sends the turn, expects the echo, checks the two requests it made."""
    before = len(s.volume_log())
    t0 = time.time()
    eq(s.call("local_sandbox_turn", {"turn": TURN}), ok(ECHO), what)
    t1 = time.time()
    requests = [r for r in s.volume_log()[before:] if "line" in r and r["line"].startswith("POST")]
    secret = env_of(s.container())["SANDBOX_GATEWAY_HMAC_SECRET"]
    check_turn_requests(requests, secret, t0, t1)


def env_of(container):
    return dict(e.split("=", 1) for e in container["Config"]["Env"])


def test_prepare_start_turn_and_stop(h):
    s = Sandbox(h)
    try:
        s.start_client()
        d = s.daemon
        gateway_ref, controller_ref = d.image_ref(GATEWAY), d.image_ref(CONTROLLER)
        registry_mark = len(d.manifest_requests())

        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": False, "running": False}),
           "status before prepare")
        mark = len(d.calls())
        eq(s.call("local_sandbox_prepare"), ok(None), "prepare")
        eq([(c["args"], c["exit"] == 0) for c in s.calls_since(mark)],
           [(["image", "inspect", gateway_ref], False), (["pull", gateway_ref], True),
            (["image", "inspect", controller_ref], False), (["pull", controller_ref], True)], "prepare's lines")
        pulled = [r for r in d.manifest_requests()[registry_mark:] if not r.startswith("PUT")]
        for name in (GATEWAY, CONTROLLER):
            path = "/v2/morvane-e2e/%s/manifests/sha256:%s" % (name, d.digests[name])
            if "GET " + path not in pulled:
                raise AssertionError("no pull of %s by its digest in the registry's log: %r" % (name, pulled))
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": False}),
           "status after prepare")
        registry_mark, mark = len(d.manifest_requests()), len(d.calls())
        eq(s.call("local_sandbox_prepare"), ok(None), "second prepare")
        eq([(c["args"], c["exit"]) for c in s.calls_since(mark)],
           [(["image", "inspect", gateway_ref], 0), (["image", "inspect", controller_ref], 0)],
           "a second prepare only inspects")
        eq(d.manifest_requests()[registry_mark:], [], "the registry sees nothing of a second prepare")

        mark = len(d.calls())
        eq(s.call("local_sandbox_start", START), ok(None), "start")
        start_calls = s.calls_since(mark)
        eq([c["args"][:2] for c in start_calls],
           [["network", "inspect"], ["network", "create"], ["rm", "-f"], ["run", "--detach"],
            ["network", "connect"]], "the start's lines")
        c = s.container()
        eq(c["Name"], "/" + GATEWAY, "container name")
        eq(c["State"]["Running"], True, "container running")
        eq(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped", "restart policy")
        eq(c["HostConfig"]["PortBindings"], {"18080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18280"}]},
           "published ports")
        eq(c["HostConfig"]["PublishAllPorts"], False, "no other port published")
        eq({k: v for k, v in c["NetworkSettings"]["Ports"].items() if v},
           {"18080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18280"}]}, "ports bound")
        eq(sorted((m["Type"], m.get("Name", m["Source"]), m["Destination"]) for m in c["Mounts"]),
           [("bind", "/var/run/docker.sock", "/var/run/docker.sock"),
            ("volume", GATEWAY, "/var/lib/morvane-sandbox")], "mounts")
        eq(c["Config"]["Labels"].get("app.kubernetes.io/part-of"), "morvane", "label")
        eq(c["Config"]["Image"], gateway_ref, "image")
        eq(sorted(c["NetworkSettings"]["Networks"]), ["bridge", "morvane-sandbox"], "networks")
        eq(d.inspect("network", "morvane-sandbox")["Internal"], True, "the sandbox network is internal")
        env = env_of(c)
        base = os.environ["MORVANE_E2E_AUTH_API_BASE"]
        secrets = {k: env.pop(k, None) for k in docker_daemon.SECRET_NAMES}
        eq(env, {"SANDBOX_IMAGE": controller_ref, "SANDBOX_BROKER_URL": "http://morvane-local-gateway:18081",
                 "NEWAPI_MODEL": "model-1", "NEWAPI_MODELS": "a,b.c",
                 "NEWAPI_BASE_URL": base + "/sandbox/local/model",
                 "SANDBOX_TOOL_API_URL": base + "/agent/sandbox-tools", "BROKER_QUOTA_LIMIT": "10000"},
           "the container's other variables")
        eq(secrets["NEWAPI_API_KEY"], GRANT, "runtime grant")
        for name in ("SANDBOX_SESSION_TOKEN", "SANDBOX_GATEWAY_HMAC_SECRET"):
            value = secrets[name] or ""
            if len(value) != 64 or value.strip("0123456789abcdef"):
                raise AssertionError("%s: %r" % (name, value))
        if secrets["SANDBOX_SESSION_TOKEN"] == secrets["SANDBOX_GATEWAY_HMAC_SECRET"]:
            raise AssertionError("the two session secrets are equal")
        eq([c["Path"]] + c["Args"], ["/gateway"], "the container's command line")
        for call in d.calls():
            given = call["secrets"]
            eq(given, {n: call["args"][0] == "run" for n in docker_daemon.SECRET_NAMES},
               "secret variables given to %r" % call["args"][:2])
            for value in secrets.values():
                if any(value in a for a in call["args"]):
                    raise AssertionError("a secret on a command line: %r" % call["args"][:2])
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": True}),
           "status after start")

        turn_and_requests(s, "turn")

        eq(s.call("local_sandbox_stop"), ok(None), "stop")
        eq(s.container(), None, "the container after the stop")
        if d.inspect("volume", GATEWAY) is None or d.inspect("network", "morvane-sandbox") is None:
            raise AssertionError("the stop removed the volume or the network")
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": False}),
           "status after stop")
        eq(s.call("local_sandbox_turn", {"turn": TURN}), fail("sandbox_not_started"), "turn after stop")
        stderr = s.close_client()
        for value in list(secrets.values()) + [TOOL_GRANT]:
            if value in stderr:
                raise AssertionError("a secret in the client's output")
    finally:
        s.close()


def test_gateway_and_container_failures(h):
    s = Sandbox(h)
    try:
        s.start_client()
        d = s.daemon
        eq(s.call("local_sandbox_prepare"), ok(None), "prepare")
        eq(s.call("local_sandbox_start", START), ok(None), "start")

        # The gateway's process dies: its restart policy brings it back and
        # turns go on with the same session.
        first = s.container()
        os.kill(first["State"]["Pid"], signal.SIGKILL)
        docker_daemon.wait_for(lambda: (s.container()["RestartCount"] >= 1 and s.container()["State"]["Running"]
                                        and ready()), 60, "the gateway restarted by its policy")
        eq(s.container()["Id"], first["Id"], "the same container")
        turn_and_requests(s, "turn after the gateway restarted")
        eq(len([r for r in s.volume_log() if "start" in r]), 2, "gateway starts in the volume's log")

        # docker kill is not undone by the policy.
        d.cli("kill", GATEWAY, check=True)
        docker_daemon.wait_for(lambda: not s.container()["State"]["Running"], 30, "the container stops")
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": False}),
           "status after docker kill")
        r = s.call("local_sandbox_turn", {"turn": TURN})
        if r.get("ok") or not r["error"].startswith("sandbox_unavailable: ensure: "):
            raise AssertionError("turn after docker kill: %r" % r)

        # The published port taken: the run fails and leaves a created
        # container; once the port is free the next start replaces it.
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 18280))
        blocker.listen()
        try:
            mark = len(d.calls())
            eq(s.call("local_sandbox_start", START), fail("docker_run_failed"), "start with the port taken")
            run = [c for c in s.calls_since(mark) if c["args"][0] == "run"]
            eq([c["exit"] for c in run], [125], "the run's exit code")
            eq(s.container()["State"]["Status"], "created", "what the failed run left")
        finally:
            blocker.close()
        eq(s.call("local_sandbox_start", START), ok(None), "start once the port is free")
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": True}),
           "status after the recovery")
        turn_and_requests(s, "turn after the recovery")

        # A new client sees the container but has no session.
        s.close_client()
        s.start_client()
        eq(s.call("local_sandbox_status"), ok({"docker": True, "images": True, "running": True}),
           "status after a client restart")
        eq(s.call("local_sandbox_turn", {"turn": TURN}), fail("sandbox_not_started"),
           "turn after a client restart")
        eq(s.call("local_sandbox_stop"), ok(None), "stop")
        eq(s.container(), None, "the container after the stop")
        s.close_client()
    finally:
        s.close()


def test_daemon_stopped(h):
    s = Sandbox(h)
    try:
        s.start_client()
        d = s.daemon
        eq(s.call("local_sandbox_prepare"), ok(None), "prepare")
        eq(s.call("local_sandbox_start", START), ok(None), "start")
        turn_and_requests(s, "turn")

        d.stop_daemon()
        mark = len(d.calls())
        eq(s.call("local_sandbox_status"), ok(STATUS_NONE), "status without a daemon")
        r = s.call("local_sandbox_turn", {"turn": TURN})
        if r.get("ok") or not r["error"].startswith("sandbox_unavailable: ensure: "):
            raise AssertionError("turn without a daemon: %r" % r)
        eq(s.call("local_sandbox_prepare"), fail("docker_pull_failed"), "prepare without a daemon")
        eq(s.call("local_sandbox_start", START), fail("docker_network_failed"), "start without a daemon")
        eq([(c["args"][:2], c["exit"]) for c in s.calls_since(mark)],
           [(["version", "--format"], 1), (["image", "inspect"], 1), (["pull", d.image_ref(GATEWAY)], 1),
            (["network", "inspect"], 1), (["network", "create"], 1)], "the lines without a daemon")

        # The daemon back: the container comes back by its policy, and the
        # session of the first start (kept by the failed one) still holds.
        d.start_again()
        docker_daemon.wait_for(ready, 60, "the gateway back with the daemon")
        turn_and_requests(s, "turn with the daemon back")

        d.stop_daemon()
        eq(s.call("local_sandbox_stop"), fail("docker_rm_failed"), "stop without a daemon")
        eq(s.call("local_sandbox_turn", {"turn": TURN}), fail("sandbox_not_started"),
           "turn after a failed stop")
        s.close_client()
    finally:
        s.close()


def test_stop_while_a_start_is_held_in_its_run(h):
    """A stop that answers while the start's docker run has not yet made the
    container: the start removes what its run made and answers
    gateway_not_ready; no gateway is left, whatever its restart policy."""
    s = Sandbox(h)
    try:
        s.start_client()
        d = s.daemon
        eq(s.call("local_sandbox_prepare"), ok(None), "prepare")
        d.hold("run")
        mark = len(d.calls())
        start = s.page.send("local_sandbox_start", START, overlap=True)
        d.wait_held("run")
        eq(s.call("local_sandbox_stop"), ok(None), "the stop while the start's run is held")
        eq(s.container(), None, "no container yet when the stop answered")
        d.release("run")
        eq(s.page.answer(start, "local_sandbox_start"), fail("gateway_not_ready"), "the overtaken start")
        eq(s.container(), None, "the container of the overtaken start")
        eq(ready(), False, "a gateway on the published port")
        eq([(c["args"][:2], c["exit"]) for c in s.calls_since(mark)],
           [(["network", "inspect"], 1), (["network", "create"], 0), (["rm", "-f"], 0), (["rm", "-f"], 0),
            (["run", "--detach"], 0), (["rm", "-f"], 0)], "the lines of the start and the stop")
        eq(s.call("local_sandbox_turn", {"turn": TURN}), fail("sandbox_not_started"), "a turn after both")
        s.close_client()
    finally:
        s.close()


if __name__ == "__main__":
    docker_daemon.enter_namespace()
    harness.main([test_prepare_start_turn_and_stop, test_gateway_and_container_failures, test_daemon_stopped,
                  test_stop_while_a_start_is_held_in_its_run])
