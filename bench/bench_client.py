"""Benchmarks of the real client (test build) under Xvfb.

start-up: exec to the hosted page's first script, the client against a
minimal WebKitGTK program of ours doing the same loads, alternated in one
run, with the peak memory (VmHWM) of each process tree.
round trip: store_get of a 100-byte value through window.morvane.invoke
against a bare round trip over the same transport (a call with a wrong key,
answered at once), in one web view. (The message handler exists only in the
bridge's own script world, so a page cannot time it alone.)
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def tree_hwm_kib(pid):
    total = 0
    pids = [pid]
    seen = set()
    while pids:
        p = pids.pop()
        if p in seen:
            continue
        seen.add(p)
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return total


def start_once(h, argv, env):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    h.hosted.wait_report(timeout=60)
    elapsed = time.perf_counter() - t0
    hwm = tree_hwm_kib(proc.pid)
    os.killpg(proc.pid, 9)
    proc.wait()
    return elapsed, hwm


def bench_startup(h, minimal, page, rounds):
    h.hosted.set_page("/workspace", "report({ready: true});")
    client_times, base_times, client_mem, base_mem = [], [], [], []
    for i in range(rounds):
        for which in ("client", "minimal") if i % 2 == 0 else ("minimal", "client"):
            home = tempfile.mkdtemp(prefix="morvane-bench-")
            env = harness.client_env(home, h.display.name)
            if which == "client":
                t, m = start_once(h, [h.client], env)
                client_times.append(t)
                client_mem.append(m)
            else:
                t, m = start_once(h, [minimal, page, "https://localhost/workspace", h.cert], env)
                base_times.append(t)
                base_mem.append(m)
    ct, bt = statistics.median(client_times), statistics.median(base_times)
    print("start-up to the hosted page: client %.0f ms, minimal WebKitGTK %.0f ms, ratio %.2f (goal <= 1.15)"
          % (ct * 1000, bt * 1000, ct / bt))
    print("peak memory (process tree VmHWM): client %d KiB, minimal %d KiB, ratio %.2f"
          % (statistics.median(client_mem), statistics.median(base_mem),
             statistics.median(client_mem) / statistics.median(base_mem)))


ROUND_TRIP = """
(async () => {
  const N = %(n)d, M = %(m)d, FLIGHT = 32;
  const inv = window.morvane.invoke;
  await inv('store_set', {ns: 'bench', key: 'k', value: 'v'.repeat(100)});
  const bad = 'x'.repeat(64);
  const noop = (i) => fetch('ipc://localhost/store_get', {method: 'POST', body: JSON.stringify({ns: 'bench', key: 'k'}),
      headers: {'Content-Type': 'application/json', 'Morvane-Invoke-Key': bad, 'Morvane-Call-Id': String(i)}})
      .then((r) => r.text());
  // The same road with the same body and an answer of the same size, without
  // the command itself: a name the access tables refuse.
  const refused = () => inv('store_gex', {ns: 'bench', key: 'k'}).catch((e) => e);
  const get = () => inv('store_get', {ns: 'bench', key: 'k'});
  async function seq(f) { const t = performance.now(); for (let i = 0; i < N; i++) await f(i); return (performance.now() - t) / N; }
  async function par(f) {
    let next = 0; const t = performance.now();
    const worker = async () => { while (next < M) await f(next++); };
    await Promise.all(Array.from({length: FLIGHT}, worker));
    return M / ((performance.now() - t) / 1000);
  }
  for (let i = 0; i < 200; i++) { await get(); await refused(); await noop(i); }
  const out = {};
  for (let round = 0; round < 3; round++) {
    for (const [name, f] of [['get', get], ['refused', refused], ['noop', noop]]) {
      (out[name + 'Seq'] = out[name + 'Seq'] || []).push(await seq(f));
      (out[name + 'Par'] = out[name + 'Par'] || []).push(await par(f));
    }
  }
  report(out);
})();
"""


def bench_round_trip(h, n, m):
    h.hosted.set_page("/workspace", ROUND_TRIP % {"n": n, "m": m})
    c = h.start()
    r = h.hosted.wait_report(timeout=600)
    c.kill()
    med = {k: statistics.median(v) for k, v in r.items()}
    print("store_get round trip: %.3f ms mean over %d sequential calls; %.0f calls/s with 32 in flight"
          % (med["getSeq"], n, med["getPar"]))
    print("refused call (same road, no command): %.3f ms; %.0f calls/s" % (med["refusedSeq"], med["refusedPar"]))
    print("bare round trip on the same transport (dropped call, empty answer): %.3f ms; %.0f calls/s"
          % (med["noopSeq"], med["noopPar"]))
    print("ratio store_get / refused call: latency %.2f, throughput %.2f (goal <= 1.2)"
          % (med["getSeq"] / med["refusedSeq"], med["refusedPar"] / med["getPar"]))
    print("ratio store_get / bare transport: latency %.2f, throughput %.2f"
          % (med["getSeq"] / med["noopSeq"], med["noopPar"] / med["getPar"]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--minimal", required=True)
    p.add_argument("--page", required=True)
    p.add_argument("--wm-close", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--calls", type=int, default=3000)
    a = p.parse_args()
    h = harness.Harness(a.client, a.wm_close, a.cert, a.key)
    try:
        bench_startup(h, a.minimal, a.page, a.rounds)
        bench_round_trip(h, a.calls, a.calls)
    finally:
        h.close()


if __name__ == "__main__":
    main()
