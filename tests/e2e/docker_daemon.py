"""A real Docker daemon and registry for the end-to-end sandbox tests.

enter_namespace() runs the test program again inside network, mount and pid
namespaces of its own (root only): loopback up, a private /run (so the
daemon's socket /var/run/docker.sock exists in there alone) and a private
/etc/docker. When the program ends, however it ends, the kernel ends every
process left in its pid namespace, containers included, and its mounts go
with it.

Daemon(images) then owns, under one temporary folder:
- the registry (docker-registry) on 127.0.0.1:5000, with both test images
  pushed (sandbox_images.py);
- dockerd with its data root and its own pid file, tried with overlay2 and
  iptables first, then with the vfs storage driver, then without iptables
  (the userland proxy publishing ports), then both; which one ran is printed.
  When none starts, the test fails with what each try said (a test run may
  keep some tries only: MORVANE_E2E_DOCKERD_TRIES);
- a "docker" first on the client's PATH that records each command line the
  client runs (arguments and which secret variables it was given, never
  their values) and its exit code, then runs the real docker; hold() keeps
  the lines of one sub-command waiting before they run, until release().
close() stops dockerd and the registry by pid, unmounts what is left under
the folder and removes it, and removes the containers' cgroup parent (named
after the folder; the cgroup file system is the machine's). Python standard library only."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import sandbox_images  # noqa: E402

NAMESPACE_MARK = "MORVANE_E2E_DOCKER_NAMESPACE"
REGISTRY = "127.0.0.1:5000"
SECRET_NAMES = ("SANDBOX_SESSION_TOKEN", "SANDBOX_GATEWAY_HMAC_SECRET", "NEWAPI_API_KEY")

# Each try: what it is called, and the flags it adds.
TRIES = [
    ("overlay2 with iptables", []),
    ("vfs with iptables", ["--storage-driver=vfs"]),
    ("overlay2 without iptables (userland proxy)", ["--iptables=false", "--userland-proxy=true"]),
    ("vfs without iptables (userland proxy)", ["--storage-driver=vfs", "--iptables=false", "--userland-proxy=true"]),
]

SHIM = r"""#!/bin/sh
# Records one command line of the client, then runs the real docker: the
# arguments NUL-terminated in hex, whether each secret variable was given.
# While the file hold-<first argument> exists, the line waits before it runs,
# having made held-<first argument>.
args=$(printf '%%s\0' "$@" | od -An -v -tx1 | tr -d ' \n')
given=""
for n in %(names)s; do eval "v=\${$n+1}"; given="$given ${v:-0}"; done
if [ -e "%(root)s/hold-$1" ]; then
  : > "%(root)s/held-$1"
  while [ -e "%(root)s/hold-$1" ]; do sleep 0.05; done
fi
"%(real)s" "$@"
rc=$?
printf 'call %%s\nenv%%s\nexit %%d\n' "$args" "$given" "$rc" >> "%(log)s"
exit $rc
"""


def fail(message):
    print("docker tests: " + message, file=sys.stderr, flush=True)
    sys.exit(1)


def enter_namespace():
    """Runs this program again in namespaces of its own, unless it already is
    their first process."""
    if os.environ.get(NAMESPACE_MARK) == "1" and os.getpid() == 1:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for where in ("/run", "/etc/docker"):
            os.makedirs(where, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", where], check=True)
        return
    if os.geteuid() != 0:
        fail("they start dockerd in namespaces of their own, which needs root; run them as root")
    for program in ("unshare", "dockerd", "docker-registry", "ip", "mount"):
        if shutil.which(program) is None:
            fail("%s is missing (scripts/install-deps.sh installs docker.io and docker-registry)" % program)
    unshare = ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
               "--mount-proc"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        fail("cannot make network, mount and pid namespaces here: " + probe.stderr.strip())
    os.execvp("unshare", unshare + ["env", NAMESPACE_MARK + "=1", sys.executable] + sys.argv)


def real_docker():
    """The docker command-line program of the machine (not a shim)."""
    for folder in os.environ.get("PATH", "").split(":"):
        candidate = os.path.join(folder, "docker")
        if folder.startswith("/") and os.access(candidate, os.X_OK) and "morvane-e2e-docker" not in folder:
            return candidate
    fail("no docker command-line program on PATH")


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("not within %ss: %s" % (seconds, what))


def unhex(text):
    return bytes.fromhex(text).decode("utf-8", "replace")


class Daemon:
    def __init__(self, images):
        if os.environ.get(NAMESPACE_MARK) != "1":
            raise AssertionError("a daemon is started only inside the tests' own namespaces")
        self.images = images
        self.docker = real_docker()
        self.registry = None
        self.dockerd = None
        self.flags = None
        self.data_root = None
        self.pid_file = "/run/morvane-e2e-dockerd.pid"
        self.root = tempfile.mkdtemp(prefix="morvane-e2e-docker-")
        self.cgroup_parent = os.path.basename(self.root)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DOCKER_")}
        self.env["DOCKER_CONFIG"] = os.path.join(self.root, "cli")
        self.shim_dir = os.path.join(self.root, "bin")
        self.calls_log = os.path.join(self.root, "calls.log")
        try:
            os.makedirs(self.shim_dir)
            shim = os.path.join(self.shim_dir, "docker")
            with open(shim, "w", encoding="ascii") as f:
                f.write(SHIM % {"names": " ".join(SECRET_NAMES), "real": self.docker, "log": self.calls_log,
                              "root": self.root})
            os.chmod(shim, 0o755)
            self._start_registry()
            self.digests = sandbox_images.push(images, REGISTRY, "morvane-e2e")
            self._start_dockerd()
        except BaseException:
            self.close()
            raise

    # The registry.

    def _start_registry(self):
        config = os.path.join(self.root, "registry.yml")
        with open(config, "w", encoding="ascii") as f:
            f.write("version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: false\n"
                    "storage:\n  filesystem:\n    rootdirectory: %s\n"
                    "http:\n  addr: %s\n" % (os.path.join(self.root, "registry"), REGISTRY))
        self.registry_log = os.path.join(self.root, "registry.log")
        with open(self.registry_log, "wb") as log:
            self.registry = subprocess.Popen(["docker-registry", "serve", config], stdout=log, stderr=log,
                                             stdin=subprocess.DEVNULL)

        def answers():
            if self.registry.poll() is not None:
                raise AssertionError("the registry ended at once:\n" + self.registry_text())
            try:
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                with opener.open("http://%s/v2/" % REGISTRY, timeout=2) as answer:
                    return answer.status == 200
            except OSError:
                return False
        wait_for(answers, 30, "the registry answers")

    def registry_text(self):
        with open(self.registry_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def manifest_requests(self):
        """The manifest requests the registry logged, as "<method> <path>"."""
        out = []
        for line in self.registry_text().splitlines():
            # Access log lines: 127.0.0.1 - - [date] "GET /v2/.../manifests/sha256:... HTTP/1.1" 200 ...
            if '"' not in line:
                continue
            request = line.split('"')[1].split(" ")
            if len(request) == 3 and "/manifests/" in request[1]:
                out.append(request[0] + " " + request[1])
        return out

    # The daemon.

    def _start_dockerd(self):
        said = []
        # MORVANE_E2E_DOCKERD_TRIES (say "2,3") keeps only those tries, to run
        # the tests against a fallback on a machine where the first way works.
        chosen = os.environ.get("MORVANE_E2E_DOCKERD_TRIES")
        for number, (name, flags) in enumerate(TRIES):
            if chosen and str(number) not in chosen.split(","):
                continue
            data_root = os.path.join(self.root, "data-%d" % number)
            log_path = os.path.join(self.root, "dockerd-%d.log" % number)
            if self._run_dockerd(data_root, flags, log_path):
                self.flags, self.data_root = flags, data_root
                driver = self.cli("info", "--format", "{{.Driver}}").stdout.strip()
                print("dockerd started: %s (storage driver %s)" % (name, driver), flush=True)
                return
            with open(log_path, encoding="utf-8", errors="replace") as f:
                lines = f.readlines()
            errors = [line for line in lines if "level=error" in line or "level=fatal" in line
                      or line.startswith("failed")]
            said.append("%s:\n%s" % (name, "".join((errors or lines)[-4:])))
            print("dockerd did not start with %s; trying the next way" % name, flush=True)
        raise AssertionError("dockerd does not start on this machine (not root, no overlay, no iptables?); "
                             "each try ended with:\n" + "\n".join(said))

    def _run_dockerd(self, data_root, flags, log_path):
        with open(log_path, "ab") as log:
            self.dockerd = subprocess.Popen(
                ["dockerd", "--data-root", data_root, "--pidfile", self.pid_file, "-H",
                 "unix:///var/run/docker.sock", "--cgroup-parent", "/" + self.cgroup_parent] + flags,
                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.dockerd.poll() is not None:
                self.dockerd = None
                return False
            if self.cli("version", "--format", "{{.Server.Version}}").returncode == 0:
                return True
            time.sleep(0.2)
        self.stop_daemon()
        return False

    def stop_daemon(self):
        """Stops dockerd (SIGTERM: it stops its containers and containerd) and
        waits until it has ended and its socket is gone."""
        if self.dockerd is None:
            return
        self.dockerd.send_signal(signal.SIGTERM)
        try:
            self.dockerd.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.dockerd.kill()
            self.dockerd.wait()
        self.dockerd = None

    def start_again(self):
        """Starts dockerd again on the same data root, with the flags that
        worked."""
        if not self._run_dockerd(self.data_root, self.flags, os.path.join(self.root, "dockerd-again.log")):
            raise AssertionError("dockerd did not start again")

    def cli(self, *args, check=False):
        """One run of the real docker program against this daemon."""
        run = subprocess.run([self.docker] + list(args), env=self.env, capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=120)
        if check and run.returncode != 0:
            raise AssertionError("docker %s: exit %d: %s" % (" ".join(args), run.returncode, run.stderr))
        return run

    def inspect(self, kind, name):
        """docker <kind> inspect <name> as a dictionary, or None when Docker
        knows no such object."""
        run = self.cli(kind, "inspect", name)
        return json.loads(run.stdout)[0] if run.returncode == 0 else None

    def image_ref(self, name):
        return "%s/morvane-e2e/%s@sha256:%s" % (REGISTRY, name, self.digests[name])

    # The client's command lines.

    def calls(self):
        """The command lines the client ran through the shim, in order: each
        {"args": [...], "secrets": {name: given}, "exit": code}."""
        out = []
        if not os.path.exists(self.calls_log):
            return out
        with open(self.calls_log, encoding="ascii") as f:
            for line in f:
                word, _, rest = line.rstrip("\n").partition(" ")
                if word == "call":
                    args = [a.decode("utf-8", "replace") for a in bytes.fromhex(rest).split(b"\0")[:-1]]
                    out.append({"args": args})
                elif word == "env":
                    out[-1]["secrets"] = dict(zip(SECRET_NAMES, (v == "1" for v in rest.split(" "))))
                elif word == "exit":
                    out[-1]["exit"] = int(rest)
        return out

    def hold(self, word):
        """The client's next lines with the first argument `word` wait, before
        the real docker runs, until release(word)."""
        open(os.path.join(self.root, "hold-" + word), "w").close()

    def wait_held(self, word, seconds=60):
        wait_for(lambda: os.path.exists(os.path.join(self.root, "held-" + word)), seconds,
                 "a held %s line" % word)

    def release(self, word):
        os.remove(os.path.join(self.root, "hold-" + word))

    def client_path(self, path):
        return self.shim_dir + ":" + path

    # The end.

    def close(self):
        self.stop_daemon()
        if self.registry is not None and self.registry.poll() is None:
            self.registry.terminate()
            try:
                self.registry.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.registry.kill()
                self.registry.wait()
        # dockerd unmounts its layers when it stops; a daemon that had to be
        # killed may leave some, deepest first.
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            mounts = [line.split(" ")[4] for line in f]
        for point in sorted((m for m in mounts if m.startswith(self.root + "/")), key=len, reverse=True):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)
        # cgroup v1 has it under each controller, v2 once.
        folders = os.listdir("/sys/fs/cgroup") if os.path.isdir("/sys/fs/cgroup") else []
        for left in [os.path.join("/sys/fs/cgroup", c, self.cgroup_parent) for c in folders] + \
                [os.path.join("/sys/fs/cgroup", self.cgroup_parent)]:
            if os.path.isdir(left):
                try:
                    os.rmdir(left)
                except OSError as e:
                    print("docker tests: cgroup %s stays: %s" % (left, e), file=sys.stderr)
