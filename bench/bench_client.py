"""Benchmarks of the real client (test build) under Xvfb, against the
minimal WebKitGTK program of ours (bench/minimal_webview_gtk.cc).

start-up: exec to the hosted page's load event, reported by the page; the
client and the minimal program, which both go to the hosted page at once,
run alternately, pair after pair. Each pair gives one time ratio and the
peak-memory differences (VmHWM, MiB) of the UI process alone and of the
UI, web and network processes together (all descendants, found by walking
/proc). The same runs give the shared libraries each UI process has mapped.

round trip: store_get of a 100-byte value through window.morvane.invoke in
the client, against the engine's two bare roads in the minimal program (the
custom scheme with the same origin, headers and body sizes, and the message
handler with reply with the client's message and reply shapes, both answered
at once with a fixed text; for comparison only, also that handler in a script
world of its own reached through DOM events, the least a bridge that keeps
the handler out of the page's world costs): sequential
mean latency and calls per second with 32 in flight, one client run and one
minimal run per pair, alternated.

in-process round trip: the page-world handler and the script-world handler
registered in the client's own test build (MORVANE_BENCH_FLOOR=1), against
store_get in the same page, in blocks that follow each other in rotating
rounds: no process-to-process noise between the two sides of a pair.

binary: stripped sizes and, per UI process, the shared libraries loaded and
the TLS stacks among them.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

MIB = 1024.0


def read_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


def descendants(root):
    """The process and all its descendants, from the PPid of every process
    in /proc (threads of any process may have spawned children)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        ppid = read_status(int(name)).get("PPid")
        if ppid:
            children.setdefault(int(ppid), []).append(int(name))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def hwm_kib(pid):
    v = read_status(pid).get("VmHWM")
    return int(v.split()[0]) if v else 0


def mapped_libraries(pid):
    libs = set()
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) == 6 and ".so" in os.path.basename(parts[5]):
                    libs.add(parts[5].strip())
    except OSError:
        pass
    return libs


class Sample:
    def __init__(self, seconds, ui_kib, tree_kib, names, libs):
        self.seconds, self.ui_kib, self.tree_kib, self.names, self.libs = seconds, ui_kib, tree_kib, names, libs


class NeverReported(Exception):
    """A program started for a pair whose page never reported (within the
    time-out, or before the program ended); the pair is recorded as failed,
    with the program's standard error, and the run goes on."""

    def __init__(self, argv, stderr, why="never reported"):
        super().__init__("%s %s" % (os.path.basename(argv[0]), why))
        self.program = os.path.basename(argv[0])
        self.stderr = stderr


def run_reported(h, argv, env, timeout, on_report=None):
    """Starts `argv`, waits for its page's report and returns it (with what
    `on_report(pid, seconds)` gives, taken before the program is stopped).
    A program that ends before its page reports fails at once, not at the
    time-out."""
    with tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        try:
            try:
                r = h.hosted.wait_report(timeout=timeout, running=lambda: harness.running(proc))
            except AssertionError:
                # Still unreaped, so its group can be ended with what is left of it.
                ended = not harness.running(proc)
                try:
                    os.killpg(proc.pid, 9)
                except ProcessLookupError:
                    pass
                proc.wait()
                err.seek(0)
                why = "ended with code %d before its page reported" % proc.returncode if ended else "never reported"
                raise NeverReported(argv, err.read().decode(errors="replace"), why)
            extra = on_report(proc.pid, time.perf_counter() - t0) if on_report else None
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
            proc.wait()
    return r, extra


def print_failed_pair(index, failure):
    print("  pair %d FAILED: %s; its standard error:" % (index + 1, failure))
    tail = failure.stderr.strip().splitlines()[-20:]
    for line in tail or ["(empty)"]:
        print("    " + line)
    sys.stdout.flush()


def alternated_pairs(h, pairs, run):
    """`pairs` pairs of a client run and a minimal run, each in a home of its
    own, the first of a pair alternating; `run(which, env)` gives one run's
    result. A pair one of whose programs never reports is printed as failed
    and left out. The client's results and the minimal program's, pair by
    pair."""
    client, minimal = [], []
    for i in range(pairs):
        got = {}
        try:
            for which in ("client", "minimal") if i % 2 == 0 else ("minimal", "client"):
                home = tempfile.mkdtemp(prefix="morvane-bench-")
                try:
                    got[which] = run(which, harness.client_env(home, h.display.name))
                finally:
                    shutil.rmtree(home, ignore_errors=True)
        except NeverReported as failure:
            print_failed_pair(i, failure)
            continue
        client.append(got["client"])
        minimal.append(got["minimal"])
    return client, minimal


def start_once(h, argv, env):
    def sample(pid, elapsed):
        pids = descendants(pid)
        names = sorted(read_status(p).get("Name", "?") for p in pids)
        return Sample(elapsed, hwm_kib(pid), sum(hwm_kib(p) for p in pids), names, mapped_libraries(pid))
    return run_reported(h, argv, env, 60, sample)[1]


def spread(values):
    return min(values), statistics.median(values), max(values)


def print_header(title):
    print(title)
    print("  %-52s %12s %12s  %-8s %-8s %-8s  %s" % ("pair", "ours", "floor", "min", "median", "max", "goal"))


def print_pair(name, ours, floor, values, goal, goal_text, meets):
    lo, med, hi = spread(values)
    verdict = "%s %s" % (goal_text % goal, "met" if meets(med, goal) else "MISSED") if goal is not None else goal_text
    print("  %-52s %12s %12s  %-8.3f %-8.3f %-8.3f  %s" % (name, ours, floor, lo, med, hi, verdict))
    sys.stdout.flush()


def bench_startup(h, minimal, page, pairs):
    h.hosted.set_page("/workspace", "window.addEventListener('load', () => report({ready: true}));")
    def run(which, env):
        if which == "client":
            return start_once(h, [h.client], env)
        return start_once(h, [minimal, page, "https://localhost/workspace", h.cert], env)
    client, base = alternated_pairs(h, pairs, run)
    if not client:
        print("start-up: no pair completed")
        return None
    ratios = [c.seconds / b.seconds for c, b in zip(client, base)]
    ui_diff = [(c.ui_kib - b.ui_kib) / MIB for c, b in zip(client, base)]
    tree_diff = [(c.tree_kib - b.tree_kib) / MIB for c, b in zip(client, base)]
    med = statistics.median
    print_header("start-up to the hosted page's load event, %d alternated pairs (ratio, or MiB client - minimal)"
                 % pairs)
    print_pair("start-up time (ratio)", "%.0f ms" % (med([c.seconds for c in client]) * 1000),
               "%.0f ms" % (med([b.seconds for b in base]) * 1000), ratios, 1.10, "<= %.2f", lambda m, g: m <= g)
    print_pair("peak memory, UI process (MiB more)", "%.1f MiB" % (med([c.ui_kib for c in client]) / MIB),
               "%.1f MiB" % (med([b.ui_kib for b in base]) / MIB), ui_diff, 5.0, "<= %.1f MiB", lambda m, g: m <= g)
    print_pair("peak memory, UI+web+network (MiB more)", "%.1f MiB" % (med([c.tree_kib for c in client]) / MIB),
               "%.1f MiB" % (med([b.tree_kib for b in base]) / MIB), tree_diff, 5.0, "<= %.1f MiB",
               lambda m, g: m <= g)
    print("  processes summed: client %s; minimal %s" % (", ".join(client[-1].names), ", ".join(base[-1].names)))
    return client[-1].libs, base[-1].libs


COMMON = """
const N = %(n)d, M = %(m)d, FLIGHT = 32, WARM = 1000;
async function seq(f) { const t = performance.now(); for (let i = 0; i < N; i++) await f(i); return (performance.now() - t) / N; }
async function par(f) {
  let next = 0; const t = performance.now();
  const worker = async () => { while (next < M) await f(next++); };
  await Promise.all(Array.from({length: FLIGHT}, worker));
  return M / ((performance.now() - t) / 1000);
}
const pause = () => new Promise((r) => setTimeout(r, 300));
async function measure(roads) {
  for (let i = 0; i < WARM; i++) for (const [, f] of roads) await f(i);
  const out = {};
  for (const [name, f] of roads) {
    for (let i = 0; i < WARM; i++) await f(i);
    await pause();
    out[name + 'Seq'] = await seq(f);
    await pause();
    out[name + 'Par'] = await par(f);
  }
  return out;
}
"""

# The engine's bare handler road and that handler behind a script world of
# its own (reached by DOM events, as the client's page bridge reaches its
# handler), both posting message(id) and reading the fixed reply: the
# answer kind, then the answer.
BARE_ROADS = """
function bareRoads(name, message, events = 'bench') {
  let next = 1;
  const handler = async () => {
    const text = await window.webkit.messageHandlers[name].postMessage(message(next++));
    const value = JSON.parse(text.slice(1));
    if (text[0] === 'o') return value;
    throw value;
  };
  const waiting = new Map();
  document.addEventListener(events + '-answer', (e) => {
    const d = e.detail, space = d.indexOf(' '), id = +d.slice(1, space), p = waiting.get(id);
    waiting.delete(id);
    const value = JSON.parse(d.slice(space + 1));
    if (d[0] === 'o') p.resolve(value); else p.reject(value);
  });
  const world = () => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent(events + '-call', {detail: id + ' ' + message(id)}));
  });
  // Calls made in one turn go to the world as one event, as the client's
  // page half sends them; the world sends eight to a message.
  document.addEventListener(events + '-batch-answer', (e) => {
    for (const d of e.detail.split('\x1f')) {
      const space = d.indexOf(' '), id = +d.slice(1, space), p = waiting.get(id);
      waiting.delete(id);
      const value = JSON.parse(d.slice(space + 1));
      if (d[0] === 'o') p.resolve(value); else p.reject(value);
    }
  });
  let outbox = [], queued = false;
  const batch = () => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, {resolve, reject});
    outbox.push(id + ' ' + message(id));
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      const detail = outbox.join('\x1f');
      outbox = [];
      document.dispatchEvent(new CustomEvent(events + '-batch', {detail}));
    });
  });
  return {handler, world, batch};
}
"""

CLIENT_PAGE = COMMON + """
window.addEventListener('load', async () => {
  const inv = window.morvane.invoke;
  await inv('store_set', {ns: 'bench', key: 'k', value: 'v'.repeat(100)});
  const got = await inv('store_get', {ns: 'bench', key: 'k'});
  if (got !== 'v'.repeat(100)) { report({error: 'store_get answered ' + JSON.stringify(got)}); return; }
  report(await measure([['get', () => inv('store_get', {ns: 'bench', key: 'k'})]]));
});
"""

# The client's request and answer, without the client: the same body, the
# same headers with values of the same length, the same answer handling.
FLOOR_PAGE = COMMON + BARE_ROADS + """
window.addEventListener('load', async () => {
  const KEY = 'f'.repeat(64);
  const DOC = '0123456789abcdef';
  let next = 1;
  const scheme = async () => {
    const res = await fetch('ipc://localhost/store_get', {method: 'POST', body: JSON.stringify({ns: 'bench', key: 'k'}),
        headers: {'Content-Type': 'application/json', 'Morvane-Invoke-Key': KEY, 'Morvane-Call-Id': DOC + ':' + next++,
                  'Morvane-Command': 'store_get'}});
    const value = JSON.parse(await res.text());
    if (res.headers.get('Morvane-Answer') === 'ok') return value;
    throw value;
  };
  // The client's message shape: document, key, then the call's record.
  const {handler, world, batch} = bareRoads('morvane', (id) =>
      '1\\n' + KEY + '\\n' + DOC + ':' + id + '\\nstore_get\\n' + JSON.stringify({ns: 'bench', key: 'k'}));
  if ((await scheme()) !== 'v'.repeat(100) || (await handler()) !== 'v'.repeat(100) ||
      (await world()) !== 'v'.repeat(100) || (await batch()) !== 'v'.repeat(100)) {
    report({error: 'floor answered wrongly'}); return;
  }
  report(await measure([['scheme', scheme], ['handler', handler], ['world', world], ['batch', batch]]));
});
"""


def run_page(h, argv, env, script, n, m):
    h.hosted.set_page("/workspace", script % {"n": n, "m": m})
    r = run_reported(h, argv, env, 600)[0]
    if "error" in r:
        raise AssertionError(r["error"])
    return r


def bench_round_trip(h, minimal, page, pairs, n, m):
    def run(which, env):
        if which == "client":
            return run_page(h, [h.client], env, CLIENT_PAGE, n, m)
        return run_page(h, [minimal, page, "https://localhost/workspace", h.cert], env, FLOOR_PAGE, n, m)
    client, floor = alternated_pairs(h, pairs, run)
    if not client:
        print("page round trip: no pair completed")
        return
    med = statistics.median
    print_header("page round trip, store_get of a 100-byte value, %d alternated pairs; %d sequential calls, "
                 "%d calls with 32 in flight (latency ratio, or ours over floor calls/s)" % (pairs, n, m))
    get_seq = [c["getSeq"] for c in client]
    get_par = [c["getPar"] for c in client]
    print_round_trip_pairs(get_seq, get_par, lambda road: [f[road + "Seq"] for f in floor],
                           lambda road: [f[road + "Par"] for f in floor])
    # Comparison only: roads that do not keep frames out.
    for road, label in (("scheme", "bare custom scheme"), ("handler", "bare page-world handler")):
        fs = [f[road + "Seq"] for f in floor]
        fp = [f[road + "Par"] for f in floor]
        print_pair("store_get / %s, latency" % label, ms(med(get_seq)), ms(med(fs)),
                   [c / f for c, f in zip(get_seq, fs)], None, "(comparison)", None)
        print_pair("store_get / %s, calls/s" % label, cps(med(get_par)), cps(med(fp)),
                   [c / f for c, f in zip(get_par, fp)], None, "(comparison)", None)


def ms(v):
    return "%.3f ms" % v


def cps(v):
    return "%.0f/s" % v


def print_round_trip_pairs(get_seq, get_par, seq_of, par_of, store=None):
    """The goals of the page round trip: latency against the bare handler in
    a script world of its own (the least a bridge that keeps frames out
    costs), calls per second against that road batched as the bridge
    batches (eight calls a message). With `store` (the roads of that
    handler doing the store's read and answer, "store" and "storebatch"),
    those are the goals' floor and the fixed-text roads comparison lines."""
    med = statistics.median
    if store is not None:
        ss, sp = store("storeSeq"), store("storebatchPar")
        print_pair("store_get / store floor via a script world, latency", ms(med(get_seq)), ms(med(ss)),
                   [c / f for c, f in zip(get_seq, ss)], 1.05, "<= %.2f", lambda v, g: v <= g)
        print_pair("store_get / batched store floor, calls/s", cps(med(get_par)), cps(med(sp)),
                   [c / f for c, f in zip(get_par, sp)], 0.95, ">= %.2f", lambda v, g: v >= g)
    goal = None if store is not None else 1.05
    ws, bp, wp = seq_of("world"), par_of("batch"), par_of("world")
    print_pair("store_get / handler via a script world, latency", ms(med(get_seq)), ms(med(ws)),
               [c / f for c, f in zip(get_seq, ws)], goal, "<= %.2f" if goal else "(comparison)",
               (lambda v, g: v <= g) if goal else None)
    goal = None if store is not None else 0.95
    print_pair("store_get / batched script world, calls/s", cps(med(get_par)), cps(med(bp)),
               [c / f for c, f in zip(get_par, bp)], goal, ">= %.2f" if goal else "(comparison)",
               (lambda v, g: v >= g) if goal else None)
    print_pair("store_get / unbatched script world, calls/s", cps(med(get_par)), cps(med(wp)),
               [c / f for c, f in zip(get_par, wp)], None, "(comparison)", None)


# The roads in the client's own process (its test build registers them when
# MORVANE_BENCH_FLOOR=1). The floor of the goals: a bare handler in a script
# world of its own, alone or batched as the bridge batches, that reads its
# message (the call's arguments), runs the store's prepared read of the same
# key and writes the same answer ("store" and "storebatch"). For comparison,
# the old floor: the page-world handler with reply and that handler behind a
# script world of its own, answered at once with a fixed text of store_get's
# reply size. Blocks of calls of each road follow each other in rounds, in a
# rotating order, so that every pair compares neighbouring blocks of one
# process.
IN_PROCESS_PAGE = BARE_ROADS + """
const ROUNDS = %(rounds)d, BLOCK = %(block)d, IN_FLIGHT = %(in_flight)d, FLIGHT = 32, WARM = 1000;
window.addEventListener('load', async () => {
  const inv = window.morvane.invoke;
  const KEY = 'f'.repeat(64);
  await inv('store_set', {ns: 'bench', key: 'k', value: 'v'.repeat(100)});
  const get = () => inv('store_get', {ns: 'bench', key: 'k'});
  // The client's message shape: document, key, then the call's record.
  const {handler, world, batch} = bareRoads('morvanefloor', (id) =>
      '1\\n' + KEY + '\\n1:' + id + '\\nstore_get\\n' + JSON.stringify({ns: 'bench', key: 'k'}));
  const stores = bareRoads('morvanestore', () => JSON.stringify({ns: 'bench', key: 'k'}), 'bench-store');
  const store = stores.world, storebatch = stores.batch;
  for (const f of [get, handler, world, batch, store, storebatch]) {
    if ((await f()) !== 'v'.repeat(100)) { report({error: 'a road answered wrongly'}); return; }
  }
  const seq = async (f) => { const t = performance.now(); for (let i = 0; i < BLOCK; i++) await f(); return (performance.now() - t) / BLOCK; };
  const par = async (f) => {
    let n = 0; const t = performance.now();
    const worker = async () => { while (n < IN_FLIGHT) { n++; await f(); } };
    await Promise.all(Array.from({length: FLIGHT}, worker));
    return IN_FLIGHT / ((performance.now() - t) / 1000);
  };
  const roads = [['get', get], ['handler', handler], ['world', world], ['batch', batch], ['store', store],
                 ['storebatch', storebatch]];
  for (let i = 0; i < WARM; i++) for (const [, f] of roads) await f();
  const out = {};
  for (const [name] of roads) { out[name + 'Seq'] = []; out[name + 'Par'] = []; }
  for (let r = 0; r < ROUNDS; r++) {
    const order = roads.slice(r %% roads.length).concat(roads.slice(0, r %% roads.length));
    for (const [name, f] of order) out[name + 'Seq'].push(await seq(f));
    for (const [name, f] of order) out[name + 'Par'].push(await par(f));
  }
  report(out);
});
"""


def bench_round_trip_in_process(h, runs, rounds, block, in_flight):
    got = {}
    for i in range(runs):
        home = tempfile.mkdtemp(prefix="morvane-bench-")
        env = harness.client_env(home, h.display.name)
        env["MORVANE_BENCH_FLOOR"] = "1"
        try:
            h.hosted.set_page("/workspace", IN_PROCESS_PAGE % {"rounds": rounds, "block": block,
                                                                "in_flight": in_flight})
            r = run_reported(h, [h.client], env, 900)[0]
        except NeverReported as failure:
            print_failed_pair(i, failure)
            continue
        finally:
            shutil.rmtree(home, ignore_errors=True)
        if "error" in r:
            raise AssertionError(r["error"])
        for k, v in r.items():
            got.setdefault(k, []).extend(v)
    if not got:
        print("page round trip in one client process: no run completed")
        return
    med = statistics.median
    print_header("page round trip in one client process, store_get of a 100-byte value, %d runs of %d rounds; "
                 "blocks of %d sequential calls and of %d calls with 32 in flight (latency ratio, or ours over "
                 "floor calls/s)" % (runs, rounds, block, in_flight))
    print_round_trip_pairs(got["getSeq"], got["getPar"], lambda road: got[road + "Seq"],
                           lambda road: got[road + "Par"], store=lambda name: got[name])
    # Comparison only: the page-world handler does not keep frames out.
    print_pair("store_get / page-world handler, latency", ms(med(got["getSeq"])), ms(med(got["handlerSeq"])),
               [c / f for c, f in zip(got["getSeq"], got["handlerSeq"])], None, "(comparison)", None)
    print_pair("store_get / page-world handler, calls/s", cps(med(got["getPar"])), cps(med(got["handlerPar"])),
               [c / f for c, f in zip(got["getPar"], got["handlerPar"])], None, "(comparison)", None)
    # What keeping the handler out of the page's world costs by itself: the
    # bare world road against the bare page-world handler, both doing no work.
    print_pair("bare script world / page-world handler, latency", ms(med(got["worldSeq"])), ms(med(got["handlerSeq"])),
               [w / f for w, f in zip(got["worldSeq"], got["handlerSeq"])], None, "(the world hop alone)", None)


def stripped_size(path):
    with tempfile.NamedTemporaryFile(delete=False) as tmp:
        out = tmp.name
    try:
        subprocess.run(["strip", "-o", out, path], check=True)
        return os.path.getsize(out)
    finally:
        os.unlink(out)


def tls_stacks(libs):
    names = {os.path.basename(p) for p in libs}
    found = []
    for stem, label in (("libssl.so", "OpenSSL"), ("libgnutls.so", "GnuTLS"), ("libnss3.so", "NSS"),
                        ("libmbedtls.so", "mbed TLS"), ("libwolfssl.so", "wolfSSL")):
        if any(n.startswith(stem) for n in names):
            found.append(label)
    return ", ".join(found) or "none"


def loader_cycles(argv, runs=7):
    """Median time the dynamic loader takes before main (LD_DEBUG=statistics),
    in CPU cycles, of the program started without a display (it stops as soon
    as GTK finds none)."""
    import re
    found = []
    for _ in range(runs):
        home = tempfile.mkdtemp(prefix="morvane-bench-")
        env = harness.client_env(home)
        env["LD_DEBUG"] = "statistics"
        try:
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    start_new_session=True)
            try:
                err = proc.communicate(timeout=20)[1].decode(errors="replace")
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                err = proc.communicate()[1].decode(errors="replace")
        finally:
            shutil.rmtree(home, ignore_errors=True)
        m = re.search(r"^\s*%d:\s+total startup time in dynamic loader: (\d+) cycles" % proc.pid, err, re.M)
        if m:
            found.append(int(m.group(1)))
    return statistics.median(found) if found else float("nan")


def report_binary(launcher, client_libs, minimal_libs, minimal):
    print("binary")
    proper = os.path.join(os.path.dirname(launcher), "morvane-client-gtk")
    ls_, ps, ms_ = stripped_size(launcher), stripped_size(proper), stripped_size(minimal)
    print("  %-52s %12s %12s  goal <= 1.20 MB %s" % ("stripped size (client with launcher, minimal)",
                                                    "%.3f MB" % ((ls_ + ps) / 1e6), "%.3f MB" % (ms_ / 1e6),
                                                    "met" if ls_ + ps <= 1.2e6 else "MISSED"))
    print("  %-52s %12s %12s" % ("  of which client proper, launcher", "%.3f MB" % (ps / 1e6), "%.3f MB" % (ls_ / 1e6)))
    base = lambda libs: {os.path.basename(p) for p in libs}  # noqa: E731
    extra = sorted(base(client_libs) - base(minimal_libs))
    print("  %-52s %12d %12d" % ("shared libraries mapped by the UI process", len(client_libs), len(minimal_libs)))
    print("  libraries only the client maps (%d): %s" % (len(extra), " ".join(extra) or "none"))
    print("  TLS stacks in the UI process: client %s; minimal %s" % (tls_stacks(client_libs), tls_stacks(minimal_libs)))
    c, m = loader_cycles([proper]), loader_cycles([minimal])
    print("  %-52s %12s %12s  ratio %.2f" % ("dynamic loader before main (median cycles)", "%.1fM" % (c / 1e6),
                                             "%.1fM" % (m / 1e6), c / m))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--minimal", required=True)
    p.add_argument("--page", required=True)
    p.add_argument("--wm-close", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--startup-pairs", type=int, default=16)
    p.add_argument("--round-trip-pairs", type=int, default=10)
    p.add_argument("--calls", type=int, default=3000, help="sequential calls per road and run")
    p.add_argument("--calls-in-flight", type=int, default=20000,
                   help="calls per road and run with 32 in flight (a second or so: shorter runs are mostly noise)")
    p.add_argument("--in-process-runs", type=int, default=4)
    p.add_argument("--rounds", type=int, default=20, help="rounds of blocks per in-process run")
    p.add_argument("--block", type=int, default=200, help="sequential calls per block")
    p.add_argument("--block-in-flight", type=int, default=2000, help="calls per block with 32 in flight")
    p.add_argument("--only", choices=["startup", "round-trip", "in-process", "binary"], action="append")
    a = p.parse_args()
    only = set(a.only or ["startup", "round-trip", "in-process", "binary"])
    h = harness.Harness(a.client, a.wm_close, a.cert, a.key)
    try:
        libs = None
        if "startup" in only or "binary" in only:
            libs = bench_startup(h, a.minimal, a.page, a.startup_pairs if "startup" in only else 1)
        if "round-trip" in only:
            bench_round_trip(h, a.minimal, a.page, a.round_trip_pairs, a.calls, a.calls_in_flight)
        if "in-process" in only:
            bench_round_trip_in_process(h, a.in_process_runs, a.rounds, a.block, a.block_in_flight)
        if "binary" in only:
            if libs is None:
                print("binary: no start-up pair completed, so no mapped libraries to show")
            else:
                report_binary(a.client, libs[0], libs[1], a.minimal)
    finally:
        h.close()


if __name__ == "__main__":
    main()
