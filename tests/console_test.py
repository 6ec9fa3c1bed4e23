#!/usr/bin/env python3
"""vexmarl.exe writing a message to a Windows console, under Wine.

Wine gives the program a console when its standard output is a terminal,
so each case runs it on a pseudo-terminal and reads what the console drew.
The path must come out as the characters that were typed, not as their
UTF-8 bytes read in the console's code page.

usage: tests/console_test.py WINE VEXMARL.EXE
"""
import os
import pty
import re
import select
import shutil
import sys
import tempfile


def run(argv, cwd):
    """Runs argv on a new pseudo-terminal; returns its exit status and output."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvp(argv[0], argv)
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal closes with the program
            break
        if not chunk:
            break
        out += chunk
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


def drawn(out):
    """The text the console drew: no control sequences, LF line ends."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).replace(b"\r", b"").decode("utf-8", "replace")


def main():
    wine, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    # Wine's console draws each half of a surrogate pair on its own, as
    # U+FFFD; a Windows console draws the emoji.
    cases = [
        ("fehlt-ü-日本.gif", ["fehlt-ü-日本.gif"]),
        ("fehlt-日本-😀.gif", ["fehlt-日本-😀.gif", "fehlt-日本-\ufffd\ufffd.gif"]),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as cwd:
        for name, shown in cases:
            status, out = run([wine, exe, name, "x.txt"], cwd)
            want = ["Cant open gifimage %s for reading\n" % s for s in shown]
            if status != 1 or drawn(out) not in want:
                print("console: %s gave status %d and %r, not %r" % (name, status, drawn(out), want[0]))
                failed += 1
        # Both streams the target, which take no message: the console the
        # run has takes it. A control character shows as "?" there.
        name = "fehlt\x1b[7m.gif"
        shutil.copy(exe, os.path.join(cwd, "vexmarl.exe"))
        status, out = run([wine, "cmd", "/c", "vexmarl.exe %s x.txt > x.txt 2>&1" % name], cwd)
        want = "Cant open gifimage fehlt?[7m.gif for reading\n"
        if status != 1 or want not in drawn(out):
            print("console: with both streams the target, status %d and %r, not %r" % (status, drawn(out), want))
            failed += 1
        with open(os.path.join(cwd, "x.txt"), "rb") as f:
            if f.read():
                print("console: the message went into the target")
                failed += 1
    if failed:
        sys.exit(1)
    print("console: %d messages drawn with the names as typed, and one on the console" % len(cases))


if __name__ == "__main__":
    main()
