#!/usr/bin/env python3
"""vexmarl.exe with its standard output pointed by a Windows shell, under Wine.

A redirection made by cmd.exe gives the program a Windows file handle,
which it can identify, as on Windows itself (one made by a Unix shell
reaches a program under Wine as a handle without its volume). Each case
runs a cmd.exe command line and checks the exit status, the error stream
and the files afterwards: a message never lands in the source or the
target, and standard output as the target is written where cmd put it.

usage: tests/cmd_test.py WINE VEXMARL.EXE
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile


def text(data):
    """The target vexmarl must write for data, made by Python's encoder."""
    b64 = base64.b64encode(data)
    return b"".join(b64[i:i + 72] + b"\r\n" for i in range(0, len(b64), 72))


def main():
    wine, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    source = os.urandom(5000)
    log = b"log\r\n"
    # (command line, status, error stream, file to look at, what it must hold)
    cases = [
        ("vexmarl.exe f.bin f.bin >> f.bin 2>err.txt", 1, b"Cant open target file f.bin for writing\r\n", "f.bin",
         source),
        ("vexmarl.exe f.bin f.bin >> f.bin 2>&1", 1, b"", "f.bin", source),
        ("vexmarl.exe f.bin out.txt > out.txt 2>err.txt", 0, b"", "out.txt", text(source)),
        ("vexmarl.exe f.bin log.txt >> log.txt 2>err.txt", 0, b"", "log.txt", log + text(source)),
        ("vexmarl.exe missing.gif out.txt > out.txt 2>err.txt", 1, b"Cant open gifimage missing.gif for reading\r\n",
         "out.txt", b""),
        ("vexmarl.exe NUL NUL > out.txt 2>err.txt", 0, b"", "out.txt", b""),
    ]
    failed = 0
    for line, status, err, name, want in cases:
        with tempfile.TemporaryDirectory() as cwd:
            shutil.copy(exe, os.path.join(cwd, "vexmarl.exe"))
            with open(os.path.join(cwd, "f.bin"), "wb") as f:
                f.write(source)
            with open(os.path.join(cwd, "log.txt"), "wb") as f:
                f.write(log)
            run = subprocess.run([wine, "cmd", "/c", line], cwd=cwd, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=120)
            errpath = os.path.join(cwd, "err.txt")
            got_err = open(errpath, "rb").read() if os.path.exists(errpath) else b""
            got = open(os.path.join(cwd, name), "rb").read()
            problems = []
            if run.returncode != status:
                problems.append("status %d, not %d" % (run.returncode, status))
            if got_err != err:
                problems.append("error stream %r, not %r" % (got_err, err))
            if got != want:
                problems.append("%s holds the wrong bytes (%d of them)" % (name, len(got)))
            if problems:
                print("cmd: %s: %s" % (line, "; ".join(problems)))
                failed += 1
    if failed:
        sys.exit(1)
    print("cmd: %d redirections by cmd.exe, each message and text where it belongs" % len(cases))


if __name__ == "__main__":
    main()
