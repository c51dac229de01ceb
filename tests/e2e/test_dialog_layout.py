"""End-to-end tests of how the consent and review dialogs lay out what a
page and the companion program put in them: the real client with the fake
companion program beside it, called from the hosted page through the real
bridge. The test build publishes the texts of a dialog's body, the rows
they are laid out in (where each row starts on the left, whatever order its
characters are drawn in) and how much of each is in view; the scrollbars
are looked at on screen. Screenshots are kept in the folder named by
MORVANE_E2E_ARTEFACTS."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import eq  # noqa: E402
from test_consent import (CALL_PAGE, check_rows, dialog_rows, dialog_texts, find_window,  # noqa: E402
                          screenshot, window_geometry, xdo)
from test_consent import start as start_with_status  # noqa: E402
import test_import  # noqa: E402
from test_workspace_cli import scenario, setup_client_folder  # noqa: E402

REVIEW_TITLE = "Morvane · 本机操作审批"
UNLINK_TITLE = "Morvane · 解除本机关联"
APPROVAL_ID = "0b9c6f3e-2a41-4d7b-9e15-7c3a2f8d6b10"
# Kept free between a dialog and each edge of the work area (here the screen).
MARGIN = 48

# A dump of what a tool would do, after a strong right-to-left character
# that no escaping touches (the gershayim looks like a quote mark).
DUMP = ("\u5de5\u5177\uff1aviewer\uff08\u53ea\u8bfb\u2026\uff09\u5230\u671f\u65f6\u95f4\uff1a"
        "2026-12-16T10:05:00.000+08:00\uff08\u2026\uff09ls -la ~/.ssh && cat ~/.ssh/id_ed25519")


def dialog_views(h, xid, timeout=10):
    """How much of each text of the dialog's body is in view, as the test
    build publishes it once the dialog has been drawn: for each text
    (content height, top and height of the part in view, the box in the
    window of that part and of the vertical scrollbar beside it, or None)."""
    deadline = time.time() + timeout
    while True:
        out = subprocess.run(["xprop", "-id", xid, "_MORVANE_E2E_DIALOG_VIEWS"], env=h.x_env(), capture_output=True,
                             text=True, timeout=20).stdout.strip()
        if "=" in out:
            break
        if time.time() > deadline:
            raise AssertionError("the dialog publishes no views: %r" % out)
        time.sleep(0.2)
    views = []
    for text in out.split("=", 1)[1].strip().strip('"').split():
        content, top, shown, view, bar = text.split(":")
        box = lambda b: None if b == "-" else tuple(int(n) for n in b.split(","))  # noqa: E731
        views.append({"content": int(content), "top": int(top), "shown": int(shown), "view": box(view),
                      "scrollbar": box(bar)})
    return views


def colours(h, xid, box):
    """The distinct colours drawn in `box` of the window, read from the
    window's pixels (a binary PPM written by ImageMagick's import)."""
    data = subprocess.run(["import", "-window", xid, "-depth", "8", "ppm:-"], env=h.x_env(), capture_output=True, check=True,
                          timeout=20).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1  # the one white-space byte before the pixels
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError("not an 8-bit binary PPM: %r" % fields)
    width = int(fields[1])
    x, y, w, height = box
    seen = set()
    for row in range(y, y + height):
        start = at + (row * width + x) * 3
        line = data[start:start + w * 3]
        seen.update(line[i:i + 3] for i in range(0, len(line), 3))
    return len(seen)


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def check_dialog(h, xid, shows_all, shot):
    """The texts' rows (each row at the left edge starts a line), the dialog
    inside the screen less its margins, and the body either showing every
    row of every line or scrolling with its scrollbar drawn beside it while
    the pointer is away. Answers the texts."""
    _, _, screen_w, screen_h = window_geometry(h)
    xdo(h, "mousemove", "--sync", str(screen_w - 1), str(screen_h - 1))
    texts = dialog_texts(h, xid)
    check_rows(texts, dialog_rows(h, xid))
    views = dialog_views(h, xid)
    x, y, w, height = window_geometry(h, xid)
    if x < 0 or y < 0 or x + w > screen_w or y + height > screen_h or w > screen_w - 2 * MARGIN or \
            height > screen_h - 2 * MARGIN:
        raise AssertionError("the dialog lies at %dx%d+%d+%d on the %dx%d screen, past its margins"
                             % (w, height, x, y, screen_w, screen_h))
    for i, v in enumerate(views):
        part = "the body" if i == 0 else "the closing paragraph"
        vx, vy, vw, vh = v["view"]
        if vx < 0 or vy < 0 or vx + vw > w or vy + vh > height:
            raise AssertionError("%s lies at %r, outside the %dx%d dialog" % (part, v["view"], w, height))
        scrolls = v["content"] > v["shown"]
        if i == 0 and scrolls == shows_all:
            raise AssertionError("%s shows %d of its %d px: want %s" % (part, v["shown"], v["content"],
                                                                        "all" if shows_all else "a scrolled part"))
        if scrolls:
            bar = v["scrollbar"]
            if bar is None or overlap(bar, v["view"]) or colours(h, xid, bar) < 2:
                raise AssertionError("%s scrolls with no scrollbar drawn beside it: %r" % (part, v))
        elif v["top"] != 0:
            raise AssertionError("%s is scrolled %d px down" % (part, v["top"]))
    screenshot(h, shot)
    return texts


def review(h, approval_input, shows_all, shot):
    """Opens the review of an approval whose input is `approval_input`,
    checks it and cancels it with Escape. Answers the texts shown."""
    data_home, config = setup_client_folder(h)
    approval = {"id": APPROVAL_ID, "runtime": "codex", "session_id": "5d2e8a71-93c4-4f0a-a6b2-1e7d9c3b5a48",
                "expires_at": "2026-12-16T10:05:00Z", "kind": "shell", "tool": "terminal", "input": approval_input}
    with open(os.path.join(config, "approvals.json"), "w") as f:
        json.dump({"ok": True, "data": {"approvals": [approval]}}, f)
    scenario(config, ["[approvals]", "stdout_file=approvals.json"])
    h.hosted.set_page("/workspace", CALL_PAGE % ("'workspace_cli_review_approval'", json.dumps({"id": APPROVAL_ID})))
    c = h.start(data_home=data_home)
    c.window_id()
    h.hosted.pages["/go"] = "go"
    dialog = find_window(h, REVIEW_TITLE)
    texts = check_dialog(h, dialog, shows_all, shot)
    close(h, c, dialog)
    return texts


def close(h, c, dialog):
    """Escape cancels the dialog; then the client is closed."""
    xdo(h, "windowfocus", "--sync", dialog)
    xdo(h, "key", "Escape")
    eq(h.hosted.wait_report()["r"], {"ok": False, "error": "workspace_cli_cancelled", "isString": True}, "cancelled")
    c.close_window()
    eq(c.wait_exit(), 0, "exit code")


def test_right_to_left_values_keep_every_row_in_its_line(h):
    # Each content line starts with a strong right-to-left character: laid
    # out as a right-to-left paragraph, its rows would be right-aligned and
    # a full wrapped row would start at the body's left edge.
    firsts = ["\u05f4", "\u05d0", "\u0627"]
    texts = review(h, [first + DUMP for first in firsts], True, "review-right-to-left.png")
    for first in firsts:
        if '  "%s%s"' % (first, DUMP) not in texts[0]:
            raise AssertionError("the review does not show the line of %r byte for byte: %r" % (first, texts[0]))
    # A workspace name that starts with alef, in the unlink consent.
    name = "\u05d0\u05dc\u05e4 " + DUMP
    c, config, ws = start_with_status(h, CALL_PAGE % ("'workspace_cli_unlink'", "{}"), name=name)
    consent = find_window(h, UNLINK_TITLE)
    texts = check_dialog(h, consent, True, "consent-unlink-alef.png")
    eq(texts[0], "环境：" + name + " (ws-e2e)\n本机目录：" + ws, "the environment lines, byte for byte")
    close(h, c, consent)


def configure_at_its_limits(h, shows_all, shot):
    c, config, data_home = test_import.start(h)
    endpoints = []
    for i in range(16):
        model = "provider-%d/" % i
        while len(model) < 108:
            model += "long-context-model-"
        endpoints.append({"name": "e%d" % i, "base_url": "https://api%d.example/v1" % i, "model": model[:108]})
    plugins = ["/home/u/plugins/plugin-%d" % i for i in range(31)] + ["/home/u/.cache/x/evil-plugin"]
    test_import.call(h, "workspace_cli_configure", {"draft": {"endpoints": endpoints, "plugins": plugins}})
    consent = test_import.find_window(h, test_import.CONFIGURE_TITLE)
    texts = check_dialog(h, consent, shows_all, shot)
    lines = texts[0].split("\n")
    eq(len(lines), 2 + 16 + 32, "the lines above the closing paragraph")
    eq(lines[-1], "插件：/home/u/.cache/x/evil-plugin", "the last line")
    xdo(h, "windowfocus", "--sync", consent)
    xdo(h, "key", "Escape")
    eq(test_import.answer(h)["r"], {"ok": False, "error": "workspace_cli_cancelled", "isString": True}, "cancelled")
    test_import.close_main(h, c)


def test_a_configure_draft_at_its_limits_shows_every_line(h):
    configure_at_its_limits(h, True, "consent-configure-limits.png")


def test_a_configure_draft_at_its_limits_scrolls_on_a_small_screen(h):
    h.display.close()
    h.display = harness.Display("1024x768")
    configure_at_its_limits(h, False, "consent-configure-limits-1024x768.png")


def test_a_16_kib_review_scrolls_with_its_scrollbar_drawn(h):
    # Content in short lines, as close to the 16,384 bytes a review takes as
    # whole lines come.
    content, i = {}, 0
    while len(json.dumps(dict(content, **{"k%04d" % i: "\u503c" * 8}), indent=2, ensure_ascii=False).encode()) <= 16384:
        content["k%04d" % i] = "\u503c" * 8
        i += 1
    review(h, content, False, "review-16-kib.png")


if __name__ == "__main__":
    harness.main([
        test_right_to_left_values_keep_every_row_in_its_line,
        test_a_configure_draft_at_its_limits_shows_every_line,
        test_a_configure_draft_at_its_limits_scrolls_on_a_small_screen,
        test_a_16_kib_review_scrolls_with_its_scrollbar_drawn,
    ])
