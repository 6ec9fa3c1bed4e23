#!/usr/bin/env python3
"""VEXMARL.COM under DOSBox, as a 386, in one headless session.

Each case is a row of CASES: the files its folder starts with, a DOS
command line, and what must come of it: the ERRORLEVEL, what standard
output took (when the case leaves it to the test), and the files
afterwards. The rows become one batch file; each case runs in a folder of
its own (C:\\Cnn) and leaves its ERRORLEVEL and its standard output in
C:\\R, and a marker shows that the batch ran to its end, for a DOSBox
session returns no status of its own. Targets are compared with the host
build's, byte for byte, and with Python's base64.

Run as root, DOSBox runs as the user nobody, so that a file that is
read-only on the host is read-only in DOS.

usage: tests/dos_test.py VEXMARL.COM HOST-VEXMARL
"""
import base64
import os
import random
import shutil
import subprocess
import sys
import tempfile

USAGE = b"Usage: vexmarl source.gif target.txt\r\n"
ABSENT = object()  # the file must not be there


def text(data):
    """The target for data, made by Python's encoder."""
    b64 = base64.b64encode(data)
    return b"".join(b64[i:i + 72] + b"\r\n" for i in range(0, len(b64), 72))


def noopen(name):
    return b"Cant open gifimage " + name.encode() + b" for reading\r\n"


def norefuse(name):
    return b"Cant open target file " + name.encode() + b" for writing\r\n"


def nowrite(name):
    return b"Cant write target file " + name.encode() + b"\r\n"


def source(n, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


SAMPLE = open(os.path.join(os.path.dirname(__file__), "..", "samples", "vexmarl.gif"), "rb").read()
A = source(3000, 1)
BIG = source(400000, 2)  # its text is past a 360 KB floppy
SIZES = [0, 1, 2, 3, 53, 54, 55, 1079, 1080, 1081, 65535, 65536, 200000]
LONGNAME = "N" * 130 + ".TXT"  # makes the command line longer than DOS passes

# (what the case proves, files in its folder, command line, ERRORLEVEL,
#  standard output or None where the case points it elsewhere itself,
#  {file: what it must hold afterwards, or ABSENT}; a file named in
#  readonly is made read-only first)
CASES = []
for n in SIZES:
    data = source(n, n)
    CASES.append(("a source of %d bytes" % n, {"IN.BIN": data}, "IN.BIN OUT.TXT", 0, b"", {"OUT.TXT": text(data)}))
CASES += [
    ("the sample", {"SAMPLE.GIF": SAMPLE}, "SAMPLE.GIF SAMPLE.TXT", 0, b"", {"SAMPLE.TXT": text(SAMPLE)}),
    # The wrong number of arguments: the usage line, nothing opened.
    ("no arguments", {"A.GIF": A}, "", 1, USAGE, {"A.GIF": A}),
    ("one argument", {"A.GIF": A}, "A.GIF", 1, USAGE, {"A.GIF": A}),
    ("three arguments", {"A.GIF": A}, "A.GIF B.TXT C.TXT", 1, USAGE, {"B.TXT": ABSENT, "C.TXT": ABSENT}),
    # A command line DOS may have cut never runs on a cut name.
    ("a command line past 126 characters", {"A.GIF": A}, "A.GIF " + LONGNAME, 1, USAGE,
     {"A.GIF": A, "N" * 8 + ".TXT": ABSENT}),
    # Sources that cannot be opened.
    ("a missing source", {}, "MISSING.GIF NEW.TXT", 1, noopen("MISSING.GIF"), {"NEW.TXT": ABSENT}),
    ("a folder as the source", {"SUB\\X": b"x"}, "SUB NEW.TXT", 1, noopen("SUB"), {"NEW.TXT": ABSENT}),
    # The target is the source, under every spelling DOS resolves.
    ("the same name", {"A.GIF": A}, "A.GIF A.GIF", 1, norefuse("A.GIF"), {"A.GIF": A}),
    ("another case", {"A.GIF": A}, "A.GIF a.gif", 1, norefuse("a.gif"), {"A.GIF": A}),
    ("a .\\ path", {"A.GIF": A}, "A.GIF .\\A.GIF", 1, norefuse(".\\A.GIF"), {"A.GIF": A}),
    ("a full path", {"A.GIF": A}, "A.GIF C:\\{dir}\\A.GIF", 1, norefuse("C:\\{dir}\\A.GIF"), {"A.GIF": A}),
    ("a ..\\dir\\ path", {"A.GIF": A}, "A.GIF ..\\{dir}\\A.GIF", 1, norefuse("..\\{dir}\\A.GIF"), {"A.GIF": A}),
    ("a \\dir\\.\\ path", {"A.GIF": A}, "A.GIF \\{dir}\\.\\A.GIF", 1, norefuse("\\{dir}\\.\\A.GIF"), {"A.GIF": A}),
    ("two long names DOS cuts to one", {"LONGNAME.GIF": A}, "LONGNAME1.GIF LONGNAME2.GIF", 1,
     norefuse("LONGNAME2.GIF"), {"LONGNAME.GIF": A}),
    # Read-only files: a source is encoded, a target refused and kept.
    ("a read-only source", {"RO.GIF": A, "readonly": "RO.GIF"}, "RO.GIF OUT.TXT", 0, b"", {"OUT.TXT": text(A)}),
    ("a read-only target", {"A.GIF": A, "RO.TXT": b"keep", "readonly": "RO.TXT"}, "A.GIF RO.TXT", 1,
     norefuse("RO.TXT"), {"RO.TXT": b"keep"}),
    # An existing target is cut and rewritten.
    ("an existing target", {"A.GIF": A, "OUT.TXT": b"x" * 10000}, "A.GIF OUT.TXT", 0, b"", {"OUT.TXT": text(A)}),
    # Devices as targets.
    ("NUL as the target", {"A.GIF": A}, "A.GIF NUL", 0, b"", {"A.GIF": A}),
    ("CON as the target", {"A.GIF": A}, "A.GIF CON", 0, b"", {"A.GIF": A}),
    # A full floppy: the failure told, what was written kept (the floppy
    # is checked after the session).
    ("a full floppy", {"BIG.BIN": BIG}, "BIG.BIN A:\\OUT.TXT", 1, nowrite("A:\\OUT.TXT"), {}),
    # Standard output pointed at the source or the target: no message in
    # either, which the console (standard error) shows instead.
    ("> the target, source missing", {}, "MISSING.GIF OUT.TXT > OUT.TXT", 1, None, {"OUT.TXT": b""}),
    ("> the target", {"A.GIF": A}, "A.GIF OUT.TXT > OUT.TXT", 0, None, {"OUT.TXT": text(A)}),
    (">> the source", {"A.GIF": A}, "A.GIF B.TXT >> A.GIF", 0, None, {"A.GIF": A, "B.TXT": text(A)}),
    (">> the source, refused", {"A.GIF": A}, "A.GIF A.GIF >> A.GIF", 1, None, {"A.GIF": A}),
    ("> another file, source missing", {}, "MISSING.GIF OUT.TXT > LOG.TXT", 1, None,
     {"LOG.TXT": noopen("MISSING.GIF"), "OUT.TXT": ABSENT}),
    ("> another file of another length", {"A.GIF": A}, "A.GIF A.GIF > LOG.TXT", 1, None,
     {"LOG.TXT": norefuse("A.GIF"), "A.GIF": A}),
]


def batch(cases):
    """The batch file that runs every case and leaves what it did in C:\\R."""
    lines = ["@echo off", "imgmount a {floppy} -t floppy -fs fat"]
    for k, (_, _, line, _, out, _) in enumerate(cases):
        folder = "C%02d" % k
        line = line.replace("{dir}", folder)
        capture = " > \\R\\%s.OUT" % folder if out is not None else ""
        lines += ["cd \\" + folder,
                  "\\VEXMARL.COM %s%s" % (line, capture),
                  "if errorlevel 1 echo 1 >> \\R\\%s.ST" % folder,
                  "if not errorlevel 1 echo 0 >> \\R\\%s.ST" % folder,
                  "cd \\"]
    lines.append("echo end >> \\R\\DONE")
    return "\r\n".join(lines) + "\r\n"


def main():
    com, host = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = os.geteuid() == 0
    work = tempfile.mkdtemp(prefix="vexmarl-dos-")
    os.chmod(work, 0o777)
    drive = os.path.join(work, "c")
    os.mkdir(drive)
    os.mkdir(os.path.join(drive, "R"))
    shutil.copy(com, os.path.join(drive, "VEXMARL.COM"))
    floppy = os.path.join(work, "floppy.img")
    subprocess.run(["mkfs.fat", "-C", "-F", "12", floppy, "360"], check=True, stdout=subprocess.DEVNULL)
    for k, (_, files, _, _, _, _) in enumerate(CASES):
        folder = os.path.join(drive, "C%02d" % k)
        os.mkdir(folder)
        for name, data in files.items():
            if name == "readonly":
                continue
            path = os.path.join(folder, *name.split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        if "readonly" in files:
            os.chmod(os.path.join(folder, files["readonly"]), 0o444)
    with open(os.path.join(drive, "TESTS.BAT"), "w", newline="") as f:
        f.write(batch(CASES).replace("{floppy}", floppy))
    with open(os.path.join(work, "dosbox.conf"), "w") as f:
        f.write("[sdl]\noutput=surface\n[cpu]\ncore=normal\ncputype=386\ncycles=max\n"
                "[dos]\nkeyboardlayout=none\n[autoexec]\nmount c %s\nc:\ncall TESTS.BAT\nexit\n" % drive)
    for dirpath, dirnames, filenames in os.walk(work):
        for name in dirnames:
            os.chmod(os.path.join(dirpath, name), 0o777)
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.stat(path).st_mode & 0o200:
                os.chmod(path, 0o666)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=work)
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if root else []
    subprocess.run(user + ["timeout", "300", "dosbox", "-conf", os.path.join(work, "dosbox.conf"), "-noconsole",
                           "-exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    failed = 0
    if not os.path.exists(os.path.join(drive, "R", "DONE")):
        print("dos: the batch did not run to its end")
        failed += 1
    for k, (what, files, line, status, out, after) in enumerate(CASES):
        folder = os.path.join(drive, "C%02d" % k)
        result = os.path.join(drive, "R", "C%02d" % k)
        problems = []
        got = open(result + ".ST", "rb").read().strip() if os.path.exists(result + ".ST") else b"(none)"
        if got != str(status).encode():
            problems.append("ERRORLEVEL %s, not %d" % (got.decode(errors="replace"), status))
        if out is not None:
            printed = open(result + ".OUT", "rb").read() if os.path.exists(result + ".OUT") else None
            want = out.replace(b"{dir}", ("C%02d" % k).encode())
            if printed != want:
                problems.append("standard output %r, not %r" % (printed, want))
        for name, want in after.items():
            path = os.path.join(folder, *name.split("\\"))
            if want is ABSENT:
                if os.path.exists(path):
                    problems.append("%s was made" % name)
            elif not os.path.exists(path) or open(path, "rb").read() != want:
                problems.append("%s holds the wrong bytes" % name)
        # Every target is the host build's too.
        for name, want in after.items():
            sources = [f for f in files if f in ("IN.BIN", "SAMPLE.GIF")]
            if want is not ABSENT and sources and name.endswith(".TXT"):
                reference = subprocess.run([host, os.path.join(folder, sources[0]), "/dev/stdout"],
                                           stdout=subprocess.PIPE, check=True).stdout
                if open(os.path.join(folder, name), "rb").read() != reference:
                    problems.append("%s is not the host build's target" % name)
        if what == "a full floppy":
            check = subprocess.run(["fsck.fat", "-n", floppy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0:
                problems.append("the floppy does not check clean: %s" % check.stdout.decode(errors="replace"))
            copy = os.path.join(work, "floppy-out.txt")
            subprocess.run(["mcopy", "-n", "-i", floppy, "::OUT.TXT", copy], check=False)
            kept = open(copy, "rb").read() if os.path.exists(copy) else b""
            if not kept or not text(BIG).startswith(kept):
                problems.append("the floppy keeps %d bytes, not a start of the text" % len(kept))
        if problems:
            print("dos: %s (%s): %s" % (what, line, "; ".join(problems)))
            failed += 1
    shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("dos: %d of %d cases failed" % (failed, len(CASES)))
        sys.exit(1)
    print("dos: %d cases, each as it must be, under DOSBox as a 386" % len(CASES))


if __name__ == "__main__":
    main()
