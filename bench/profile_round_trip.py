"""Where a page round trip's time goes: CPU time per process (UI, web,
network) per call, over sequential calls, for the client's store_get and the
minimal program's two bare roads, and optionally a perf profile of the UI
and web processes while the client's calls run.

Usage: profile_round_trip.py --client ... --minimal ... --page ... --wm-close ... --cert ... --key ...
       [--calls N] [--perf OUT_PREFIX]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_client  # noqa: E402
from bench_client import descendants, harness, read_status  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
EVENTS = None

PAGE = """
const N = %(n)d;
window.addEventListener('load', async () => {
  const road = %(road)s;
  for (let i = 0; i < 300; i++) await road();
  await report({phase: 'warm'});
  await new Promise(r => setTimeout(r, 500));
  const t = performance.now();
  for (let i = 0; i < N; i++) await road();
  const ms = (performance.now() - t) / N;
  await report({phase: 'done', ms: ms});
});
"""

CLIENT_ROAD = """(async () => {
  const inv = window.morvane.invoke;
  await inv('store_set', {ns: 'bench', key: 'k', value: 'v'.repeat(100)});
  return () => inv('store_get', {ns: 'bench', key: 'k'});
})()"""

REFUSED_ROAD = """(async () => {
  const inv = window.morvane.invoke;
  return () => inv('no_such_command', {ns: 'bench', key: 'k'}).catch(e => e);
})()"""

WORLD_ROAD = """(() => { let next = 1; const pending = new Map(); const KEY = 'f'.repeat(64);
  document.addEventListener('bench-answer', (e) => { const d = e.detail; const sp = d.indexOf(' ');
    const id = +d.slice(1, sp); const p = pending.get(id); pending.delete(id); p(JSON.parse(d.slice(sp + 1))); });
  return () => new Promise((resolve) => { const id = next++; pending.set(id, resolve);
    document.dispatchEvent(new CustomEvent('bench-call', {detail: id + ' 1\\n0123456789abcdef:' + id + '\\n' + KEY + '\\nstore_get\\n' + JSON.stringify({ns: 'bench', key: 'k'})})); }); })()"""

HANDLER_ROAD = """(() => { let next = 1; const KEY = 'f'.repeat(64); return async () => {
  const text = await window.webkit.messageHandlers.morvane.postMessage(
      '1\\n0123456789abcdef:' + next++ + '\\n' + KEY + '\\nstore_get\\n' + JSON.stringify({ns: 'bench', key: 'k'}));
  return JSON.parse(text.slice(1)); }; })()"""


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def run(h, argv, env, road, n, perf_out):
    page = PAGE % {"n": n, "road": road}
    if road in (CLIENT_ROAD, REFUSED_ROAD):
        page = page.replace("const road = %s;" % road, "const road = await %s;" % road)
    h.hosted.set_page("/workspace", page)
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        eq = h.hosted.wait_report(timeout=120)
        assert eq.get("phase") == "warm", eq
        pids = descendants(proc.pid)
        names = {p: read_status(p).get("Name", "?") for p in pids}
        before = {p: cpu_seconds(p) for p in pids}
        recorder = None
        counter = None
        if EVENTS == "syscalls":
            counter = subprocess.Popen(["strace", "-c", "-p", str(proc.pid)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        elif EVENTS:
            counter = subprocess.Popen(["perf", "stat", "-x", ",", "-e", EVENTS, "-t", str(proc.pid)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if perf_out:
            recorder = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "4000", "-g", "-o", perf_out,
                                         "-p", ",".join(str(p) for p in pids)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = h.hosted.wait_report(timeout=600)
        after = {p: cpu_seconds(p) for p in pids}
        if recorder:
            recorder.send_signal(2)
            recorder.wait()
        if counter:
            counter.send_signal(2)
            for line in counter.communicate()[1].splitlines():
                if EVENTS == "syscalls":
                    parts = line.split()
                    if len(parts) >= 5 and parts[3].isdigit():
                        print("    %-40s %.2f per call" % (parts[-1], int(parts[3]) / n))
                    continue
                parts = line.split(",")
                if len(parts) > 2 and parts[0].strip().isdigit():
                    print("    %-40s %.2f per call" % (parts[2], int(parts[0]) / n))
    finally:
        os.killpg(proc.pid, 9)
        proc.wait()
    per_call = {}
    for p in pids:
        per_call[names[p]] = per_call.get(names[p], 0.0) + (after[p] - before[p]) / n * 1e6
    return r["ms"], per_call


def main():
    p = argparse.ArgumentParser()
    for a in ("--client", "--minimal", "--page", "--wm-close", "--cert", "--key"):
        p.add_argument(a, required=True)
    p.add_argument("--calls", type=int, default=5000)
    p.add_argument("--perf")
    p.add_argument("--events", help="perf events counted on the UI process's main thread, e.g. uprobes")
    a = p.parse_args()
    global EVENTS
    EVENTS = a.events
    h = harness.Harness(a.client, a.wm_close, a.cert, a.key)
    try:
        for label, argv, road in (("client store_get", [h.client], CLIENT_ROAD),
                                  ("client refused call", [h.client], REFUSED_ROAD),
                                  ("bare message handler", [a.minimal, a.page, "https://localhost/workspace", h.cert],
                                   HANDLER_ROAD),
                                  ("bare handler in a world", [a.minimal, a.page, "https://localhost/workspace", h.cert],
                                   WORLD_ROAD),
                                  ):
            home = tempfile.mkdtemp(prefix="morvane-profile-")
            try:
                perf_out = (a.perf + "-" + "-".join(label.split()[:2]) + ".data") if a.perf else None
                ms, per_call = run(h, argv, harness.client_env(home, h.display.name), road, a.calls, perf_out)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            print("%-22s %.3f ms per call; CPU per call: %s" % (label, ms, ", ".join(
                "%s %.0f us" % (k, v) for k, v in sorted(per_call.items()))))
    finally:
        h.close()


if __name__ == "__main__":
    main()
