"""End-to-end: the client's start-up on a loaded machine. Every start must
end on the hosted page; a window left blank (the page server never asked,
nothing loading) is counted, with what each blank start did.

The client, and twice as many busy processes as it has cores, run on two
cores. `make test` makes a few starts; MORVANE_E2E_STARTS asks for more, as
the ctest entry e2e_startup_200_starts (label startup) does.
"""

import contextlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402

STARTS = int(os.environ.get("MORVANE_E2E_STARTS", "4"))
# A start takes a few seconds on a loaded two-core machine.
PAGE_SECONDS = 60


@contextlib.contextmanager
def loaded(cpus):
    """This process and what it starts run on `cpus`, beside twice as many
    busy processes there, each in a session of its own so that the
    scheduler's per-session groups do not shield the client from them."""
    before = os.sched_getaffinity(0)
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            for _ in range(2 * len(cpus))]
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()


def test_every_start_shows_the_hosted_page(h):
    h.hosted.set_page("/workspace", "report({url: location.href, bridge: typeof window.morvane, entries: history.length});")
    cpus = set(sorted(os.sched_getaffinity(0))[:2])
    blank = []
    shared = h.display
    with loaded(cpus):
        for start in range(STARTS):
            # Each start on a display of its own, as a fresh session has.
            h.display = harness.Display()
            c = None
            try:
                hits = len(h.hosted.hits)
                began = time.time()
                c = h.start()
                try:
                    r = h.hosted.wait_report(timeout=PAGE_SECONDS)
                except AssertionError:
                    blank.append({"start": start, "server hits": h.hosted.hits[hits:],
                                  "client running": c.proc.poll() is None, "stderr": c.stderr_text()})
                    continue
                # The hosted page was begun once the built-in page had
                # committed, not in the same turn: it is the second entry.
                eq(r, {"url": "https://localhost/workspace", "bridge": "object", "entries": 2},
                   "start %d: the page" % start)
                c.close_window()
                eq(c.wait_exit(), 0, "start %d: exit code" % start)
                print("start %d: the hosted page after %.1f s" % (start, time.time() - began), flush=True)
            finally:
                if c is not None:
                    c.kill()
                h.display.close()
                h.display = shared
    if blank:
        raise AssertionError("%d of %d starts left the window blank: %r" % (len(blank), STARTS, blank))


if __name__ == "__main__":
    harness.main([test_every_start_shows_the_hosted_page])
