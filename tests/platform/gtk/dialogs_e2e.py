#!/usr/bin/env python3
"""Drives dialogs_e2e on the current X display: makes its fixture folder,
runs it, and carries out each instruction line it prints with xdotool (see
the program for the lines). Standard library only.

Usage: dialogs_e2e.py <dialogs_e2e program> <screenshot.png> [<screen>]
(<screen>: the table for the screen it runs on, as the program takes it)
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT = 20


def run(*argv):
    subprocess.run(argv, check=True, timeout=STEP_TIMEOUT)


def focus(xid):
    run("xdotool", "windowfocus", "--sync", xid)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(xid):
    """Sends WM_DELETE_WINDOW, what a window manager's close control does."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the display")
    try:
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(xid)
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, int(xid), 0, 0, ctypes.byref(ev)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def carry_out(words, shot_taken):
    if words[0] == "SHOT":
        run("import", "-window", "root", words[1])
        shot_taken.append(words[1])
        return
    kind, xid, rest = words[1], words[2], words[3:]
    if kind == "close":
        close_window(xid)
        return
    focus(xid)
    if kind == "key":
        run("xdotool", "key", "--delay", "80", *rest)
    elif kind == "click":
        run("xdotool", "mousemove", "--sync", rest[0], rest[1], "click", "1")
    elif kind == "type":
        # A typed "/" opens the location field and leaves the recent-files
        # view the pickers start on (they get no starting folder), where the
        # field would not accept a folder. The rest of the text goes in once
        # the field is there: keys typed while it opens can be lost.
        text = " ".join(rest)
        if text.startswith("/"):
            run("xdotool", "type", "/")
            time.sleep(1)
            text = text[1:]
        run("xdotool", "type", "--delay", "30", text)
        run("xdotool", "key", "Return")
    else:
        raise RuntimeError("unknown instruction: " + " ".join(words))


def main():
    program, shot, screen = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="dialogs-e2e-") as fixture:
        os.mkdir(os.path.join(fixture, "pick-folder"))
        for name in ("config.JSON", "notes.txt"):
            with open(os.path.join(fixture, name), "w", encoding="utf-8") as f:
                f.write("{}\n")
        env = dict(os.environ, HOME=fixture, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   GSETTINGS_BACKEND="memory", GTK_A11Y="none")
        stem = shot[:-len(".png")] if shot.endswith(".png") else shot
        for old in [shot] + [f for f in (os.path.join(os.path.dirname(shot), n)
                                         for n in os.listdir(os.path.dirname(shot) or "."))
                             if f.startswith(stem + "-") and f.endswith(".png")]:
            if os.path.exists(old):
                os.remove(old)
        proc = subprocess.Popen([program, fixture, shot] + screen, stdout=subprocess.PIPE, env=env)
        failures, shots, ended = [], [], False
        try:
            for raw in proc.stdout:
                line = raw.decode("utf-8").rstrip("\n")
                print(line, flush=True)
                words = line.split(" ")
                if words[0] in ("ACT", "SHOT"):
                    carry_out(words, shots)
                elif words[0] == "FAIL":
                    failures.append(line)
                elif words[0] == "END":
                    ended = True
            rc = proc.wait(timeout=STEP_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    if not ended or rc != 0 or failures:
        print("dialogs_e2e failed: exit %s, %d failed checks" % (rc if ended else "early", len(failures)))
        return 1
    if shot not in shots or any(not os.path.getsize(s) for s in shots):
        print("dialogs_e2e failed: a screenshot is missing")
        return 1
    for s in shots:
        print("screenshot: " + s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
