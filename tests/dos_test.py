#!/usr/bin/env python3
"""VEXMARL.COM on MS-DOS: the DOS cases, on FreeDOS under qemu or under
DOSBox as a 386, each machine in one headless session.

Each case is a row of CASES: the files its folder starts with, a DOS
command line, and what must come of it: the ERRORLEVEL, what standard
output took (when the case leaves it to the test), what reached the
console, and the files afterwards. Where the two machines differ, the row
says so, and why. The rows become one batch file; each case runs in a
folder of its own (C:\\Cnn) and leaves its ERRORLEVEL and its standard
output in C:\\R, and a marker shows that the batch ran to its end.
Targets are compared with the host build's, byte for byte, and with
Python's base64.

freedos: the FreeDOS kernel and its shell, FreeCOM, from the folder
FREEDOS_DIR names (each file checked against its SHA-256 below), booted
by qemu-system-i386 from a FAT floppy made here, with the cases on a hard
disk image, both made and read back with mtools. The console is the
serial port (CTTY COM1), so what reaches standard error is read, and a
Ctrl-C can be typed; OFF.COM ends the session through qemu's
isa-debug-exit port.

dosbox: the cases in a folder mounted as C:. Run as root, DOSBox runs as
the user nobody, so that a file that is read-only on the host is
read-only in DOS. Its console cannot be read here.

usage: tests/dos_test.py freedos|dosbox VEXMARL.COM HOST-VEXMARL [WORDS...]
  VEXMARL.COM: its folder holds RUNTIME.COM too, the runtime's own test
  WORDS: run only the cases whose description holds one of them
  DOS_TEST_KEEP=1: keep the session's files (on FreeDOS, console.log is
  what the console said)
"""
import base64
import collections
import hashlib
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USAGE = b"Usage: vexmarl source.gif target.txt\r\n"
ABSENT = object()  # the file must not be there

# The FreeDOS files a session boots from, and the SHA-256 of each.
FREEDOS = {
    "KERNEL.SYS": "b1bbcdf37e4127004cb4e92c3ba8a98434dea4664e38b530e7c028db6c4b09b9",
    "COMMAND.COM": "745797cbf7c03047addb90ed09da0b7805725719a33252d8ebc63b316b01dcfe",
    "BOOT144.BIN": "4511221444c49651fcd81116d706fa066e10bd1c8c65c552ebc2512cbadeefb9",
}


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
    return random.Random(seed).randbytes(n)


def startof(data):
    """A check that a target is the text of a start of data, cut short:
    what a run stopped part way writes, closed on whole blocks."""
    def check(got):
        try:
            read = base64.b64decode(got.replace(b"\r\n", b""), validate=True)
        except ValueError:
            return "is not base64 text"
        if got != text(read) or not data.startswith(read):
            return "is not the text of a start of the source"
        if len(read) == len(data):
            return "holds the whole text: the run was not stopped"
        return None
    return check


SAMPLE = open(os.path.join(HERE, "..", "samples", "vexmarl.gif"), "rb").read()
A = source(3000, 1)
BIG = source(400000, 2)  # its text is past a 360 KB floppy
HUGE = source(12000000, 3)  # a run of many seconds, to be stopped part way
LOG = b"".join(b"an earlier line of the log, number %05d\r\n" % k for k in range(1700))  # 70,000 bytes
SIZES = [0, 1, 2, 3, 53, 54, 55, 1079, 1080, 1081, 65535, 65536, 200000]
LONGNAME = "N" * 130 + ".TXT"  # makes the command line longer than DOS passes

# A case: what it proves; the files in its folder; the command line;
# the ERRORLEVEL (2 for 2 or more); standard output, or None where the
# case points it elsewhere itself; the console, where the machine shows
# it; {file: what it must hold afterwards, ABSENT, or a check that
# returns what is wrong}; the file made read-only first; the program run;
# the keys pressed from a second into the run on, as qemu names them; and, by machine, the fields
# that differ there (None: not checked) or None where the case cannot run
# there, each with why.
Case = collections.namedtuple(
    "Case", "what files line status out after console readonly program keys differs",
    defaults=(b"", None, "\\VEXMARL.COM", (), {}))
CASES = [Case("a source of %d bytes" % n, {"IN.BIN": source(n, n)}, "IN.BIN OUT.TXT", 0, b"",
              {"OUT.TXT": text(source(n, n))}) for n in SIZES]
CASES += [
    Case("the sample", {"SAMPLE.GIF": SAMPLE}, "SAMPLE.GIF SAMPLE.TXT", 0, b"", {"SAMPLE.TXT": text(SAMPLE)}),
    Case("a tab between the arguments", {"A.GIF": A}, "A.GIF\tOUT.TXT", 0, b"", {"OUT.TXT": text(A)}),
    # The wrong number of arguments: the usage line, nothing opened.
    Case("no arguments", {"A.GIF": A}, "", 1, USAGE, {"A.GIF": A}),
    Case("one argument", {"A.GIF": A}, "A.GIF", 1, USAGE, {"A.GIF": A}),
    Case("three arguments", {"A.GIF": A}, "A.GIF B.TXT C.TXT", 1, USAGE, {"B.TXT": ABSENT, "C.TXT": ABSENT}),
    # A command line DOS may have cut never runs on a cut name.
    Case("a command line past 126 characters", {"A.GIF": A}, "A.GIF " + LONGNAME, 1, USAGE,
         {"A.GIF": A, "N" * 8 + ".TXT": ABSENT},
         differs={"freedos": ({"status": None, "out": None, "console": None},
                              "FreeCOM refuses a line of more than 125 characters and runs nothing")}),
    # The runtime's own test (tests/dos/runtime_test.cpp).
    Case("the runtime's contracts", {"RT.TMP": b"x"}, "", 0, b"", {"RT.TMP": b"x"}, program="\\RUNTIME.COM"),
    # Too little memory for the program's segment: nothing is opened.
    Case("48 KiB of memory", {"A.GIF": A}, "A.GIF OUT.TXT", 1, b"", {"A.GIF": A, "OUT.TXT": ABSENT},
         program="\\LOWMEM.COM"),
    # Sources that cannot be opened.
    Case("a missing source", {}, "MISSING.GIF NEW.TXT", 1, noopen("MISSING.GIF"), {"NEW.TXT": ABSENT}),
    Case("a folder as the source", {"SUB\\X": b"x"}, "SUB NEW.TXT", 1, noopen("SUB"), {"NEW.TXT": ABSENT}),
    # A device as the source is read in binary: NUL ends at once.
    Case("NUL as the source", {}, "NUL OUT.TXT", 0, b"", {"OUT.TXT": b""},
         differs={"dosbox": (None, "DOSBox's NUL cannot be put in binary mode, and gives zeros without end")}),
    # The target is the source, under every spelling DOS resolves.
    Case("the same name", {"A.GIF": A}, "A.GIF A.GIF", 1, norefuse("A.GIF"), {"A.GIF": A}),
    Case("another case", {"A.GIF": A}, "A.GIF a.gif", 1, norefuse("a.gif"), {"A.GIF": A}),
    Case("a .\\ path", {"A.GIF": A}, "A.GIF .\\A.GIF", 1, norefuse(".\\A.GIF"), {"A.GIF": A}),
    Case("a full path", {"A.GIF": A}, "A.GIF C:\\{dir}\\A.GIF", 1, norefuse("C:\\{dir}\\A.GIF"), {"A.GIF": A}),
    Case("a ..\\dir\\ path", {"A.GIF": A}, "A.GIF ..\\{dir}\\A.GIF", 1, norefuse("..\\{dir}\\A.GIF"),
         {"A.GIF": A}),
    Case("a \\dir\\.\\ path", {"A.GIF": A}, "A.GIF \\{dir}\\.\\A.GIF", 1, norefuse("\\{dir}\\.\\A.GIF"),
         {"A.GIF": A}),
    Case("two long names DOS cuts to one", {"LONGNAME.GIF": A}, "LONGNAME1.GIF LONGNAME2.GIF", 1,
         norefuse("LONGNAME2.GIF"), {"LONGNAME.GIF": A}),
    # Read-only files: a source is encoded, a target refused and kept.
    Case("a read-only source", {"RO.GIF": A}, "RO.GIF OUT.TXT", 0, b"", {"OUT.TXT": text(A)}, readonly="RO.GIF"),
    Case("a read-only target", {"A.GIF": A, "RO.TXT": b"keep"}, "A.GIF RO.TXT", 1, norefuse("RO.TXT"),
         {"RO.TXT": b"keep"}, readonly="RO.TXT"),
    # An existing target is cut and rewritten.
    Case("an existing target", {"A.GIF": A, "OUT.TXT": b"x" * 10000}, "A.GIF OUT.TXT", 0, b"",
         {"OUT.TXT": text(A)}),
    # Devices as targets.
    Case("NUL as the target", {"A.GIF": A}, "A.GIF NUL", 0, b"", {"A.GIF": A}),
    Case("CON as the target", {"A.GIF": A}, "A.GIF CON", 0, b"", {"A.GIF": A}),
    # A full floppy: the failure told, what was written kept (the floppy
    # is checked after the session).
    Case("a full floppy", {"BIG.BIN": BIG}, "BIG.BIN B:\\OUT.TXT", 1, nowrite("B:\\OUT.TXT"), {}),
    # A critical error (here a write to a write-protected floppy, A:)
    # fails the call: the run tells it and ends, and nothing asks the
    # console Abort, Retry, Fail.
    Case("a write-protected floppy", {"A.GIF": A}, "A.GIF A:\\OUT.TXT", 1, norefuse("A:\\OUT.TXT"), {}),
    # A name with a wildcard is no file's: refused, and no file is made
    # of it.
    Case("a wildcard target", {"A.GIF": A}, "A.GIF *.TXT", 1, norefuse("*.TXT"), {"*.TXT": ABSENT}),
    Case("a wildcard target of one letter", {"A.GIF": A, "B.TXT": b"keep"}, "A.GIF ?.TXT", 1, norefuse("?.TXT"),
         {"B.TXT": b"keep", "?.TXT": ABSENT}),
    Case("a wildcard source", {"A.GIF": A}, "*.GIF OUT.TXT", 1, noopen("*.GIF"), {"OUT.TXT": ABSENT}),
    # Standard output pointed at the source or the target: no message in
    # either, which the console (standard error) shows instead.
    Case("> the target, source missing", {}, "MISSING.GIF OUT.TXT > OUT.TXT", 1, None, {"OUT.TXT": b""},
         console=noopen("MISSING.GIF")),
    Case("> the target", {"A.GIF": A}, "A.GIF OUT.TXT > OUT.TXT", 0, None, {"OUT.TXT": text(A)}),
    Case(">> the source", {"A.GIF": A}, "A.GIF B.TXT >> A.GIF", 0, None, {"A.GIF": A, "B.TXT": text(A)}),
    Case(">> the source, refused", {"A.GIF": A}, "A.GIF A.GIF >> A.GIF", 1, None, {"A.GIF": A},
         console=norefuse("A.GIF")),
    Case("> another file, source missing", {}, "MISSING.GIF OUT.TXT > LOG.TXT", 1, None,
         {"LOG.TXT": noopen("MISSING.GIF"), "OUT.TXT": ABSENT}),
    Case("> another file of another length", {"A.GIF": A}, "A.GIF A.GIF > LOG.TXT", 1, None,
         {"LOG.TXT": norefuse("A.GIF"), "A.GIF": A}),
    # A log past 64 KiB takes the message at its end.
    Case(">> a 70,000-byte log", {"LOG.TXT": LOG}, "MISSING.GIF OUT.TXT >> LOG.TXT", 1, None,
         {"LOG.TXT": LOG + noopen("MISSING.GIF"), "OUT.TXT": ABSENT}),
    # Ctrl-C and Ctrl-Break stop the run as a failure, with the target
    # closed on what was written. The target this run created, empty as
    # the log was, is never taken for standard output: the log takes the
    # message. Where DOS echoes the ^C is DOS's affair.
] + [Case("%s during a run" % name, {"HUGE.BIN": HUGE}, "HUGE.BIN OUT.TXT > LOG.TXT", 1, None,
          {"LOG.TXT": b"Read error", "OUT.TXT": startof(HUGE)}, console=None, keys=(key,),
          differs={"dosbox": (None, "DOSBox's keyboard cannot be pressed from here")})
     for name, key in (("Ctrl-C", "ctrl-c"), ("Ctrl-Break", "ctrl-pause"))] + [
    # The keyboard as the source is read as typed text, to the ^Z that
    # ends it.
    Case("CON as the source, typed into", {}, "CON OUT.TXT", 0, b"", {"OUT.TXT": text(b"abc\r\n")},
         console=None, keys=("a", "b", "c", "ret", "ctrl-z", "ret"),
         differs={"dosbox": (None, "DOSBox's keyboard cannot be pressed from here")}),
    # DOS takes up the line again after Ctrl-C: the run stops once it ends.
    Case("Ctrl-C while the keyboard is the source", {}, "CON OUT.TXT", 1, b"Read error",
         {"OUT.TXT": text(b"\r\n")}, console=None, keys=("a", "ctrl-c", "ret"),
         differs={"dosbox": (None, "DOSBox's keyboard cannot be pressed from here")})]



def pagecases():
    """The command lines of the DOS zip's page (doc/README-dos.txt), each a
    case that must print what the page shows: VEXMARL's lines run on the
    sample, with ERRORLEVEL 1 where the page shows a message; TYPE's on
    the sample's text."""
    sys.path.insert(0, HERE)
    import pages
    found = []
    for block in pages.blocks(os.path.join(HERE, "..", "doc", "README-dos.txt")):
        for _prompt, command, output in block:
            program, _, line = command.partition(" ")
            shown = b"".join(l.encode() + b"\r\n" for l in output)
            what = "the page's %s" % command
            if program == "VEXMARL" and ">>" in line:
                # Onto a file that holds the sample's text, as the page's
                # first lines left it: the message goes to the console,
                # and the file is kept.
                held = line.split(">>")[1].strip()
                files = {"SAMPLE.GIF": SAMPLE, held: text(SAMPLE)}
                found.append(Case(what, files, line, 1, None, dict(files), console=shown))
            elif program == "VEXMARL":
                after = {"SAMPLE.GIF": SAMPLE}
                names = line.split()
                if not shown and len(names) == 2:
                    after[names[1]] = text(SAMPLE)
                found.append(Case(what, {"SAMPLE.GIF": SAMPLE}, line, 1 if shown else 0, shown, after))
            elif program == "TYPE":
                found.append(Case(what, {"SAMPLE.TXT": text(SAMPLE)}, line, None, shown, {}, program="TYPE"))
            else:
                raise SystemExit("doc/README-dos.txt shows %r, which the DOS cases cannot run" % command)
    return found


CASES += pagecases()

def onmachine(case, machine):
    """The case as it runs on the machine, or None where it cannot run."""
    fields, _why = case.differs.get(machine, ({}, None))
    return None if fields is None else case._replace(**fields)


def batch(cases):
    """The batch file that runs every case and leaves what it did in C:\\R;
    before each case, a marker on the console."""
    lines = ["@echo off"]
    for k, case in cases:
        folder = "C%02d" % k
        line = case.line.replace("{dir}", folder)
        capture = " > \\R\\%s.OUT" % folder if case.out is not None else ""
        lines += ["cd \\" + folder,
                  "echo #%s" % folder,
                  "%s %s%s" % (case.program, line, capture),
                  "if not errorlevel 1 echo 0 >> \\R\\%s.ST" % folder,
                  "if errorlevel 1 echo 1 >> \\R\\%s.ST" % folder,
                  "if errorlevel 2 echo 2 >> \\R\\%s.ST" % folder,
                  "cd \\"]
    lines += ["echo #END", "echo end > \\R\\DONE"]
    return "\r\n".join(lines) + "\r\n"


def assemble(name, work):
    """A tool of the test's own (tests/dos/NAME.S), as a .COM."""
    obj = os.path.join(work, name + ".o")
    com = os.path.join(work, name.upper() + ".COM")
    subprocess.run(["as", "--32", "-o", obj, os.path.join(HERE, "dos", name + ".S")], check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-Ttext", "0x100", "--oformat", "binary", "-e", "_start", "-o", com,
                    obj], check=True)
    return com


def fill(drive, cases):
    """The case folders, on the host."""
    for k, case in cases:
        folder = os.path.join(drive, "C%02d" % k)
        os.makedirs(folder)
        for name, data in case.files.items():
            path = os.path.join(folder, *name.split("\\"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)


def rundosbox(work, drive, floppy, cases):
    """Runs the batch under DOSBox, on the folder itself; the console is
    not read."""
    for k, case in cases:
        if case.readonly:
            os.chmod(os.path.join(drive, "C%02d" % k, case.readonly), 0o444)
    # A: is a floppy whose image DOSBox may only read: write-protected.
    protected = os.path.join(work, "protected.img")
    subprocess.run(["mkfs.fat", "-C", "-F", "12", protected, "360"], check=True, stdout=subprocess.DEVNULL)
    os.chmod(protected, 0o444)
    with open(os.path.join(work, "dosbox.conf"), "w") as f:
        f.write("[sdl]\noutput=surface\n[cpu]\ncore=normal\ncputype=386\ncycles=max\n"
                "[dos]\nkeyboardlayout=none\n[autoexec]\nmount c %s\nimgmount b %s -t floppy -fs fat\n"
                "imgmount a %s -t floppy -fs fat\nc:\ncall TESTS.BAT\nexit\n" % (drive, floppy, protected))
    for dirpath, dirnames, filenames in os.walk(work):
        for name in dirnames:
            os.chmod(os.path.join(dirpath, name), 0o777)
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.stat(path).st_mode & 0o200:
                os.chmod(path, 0o666)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=work)
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if os.geteuid() == 0 else []
    subprocess.run(user + ["timeout", "300", "dosbox", "-conf", os.path.join(work, "dosbox.conf"), "-noconsole",
                           "-exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return drive, None, []


# The case disk: one FAT16 partition of 64 MB at sector 63 of a disk of
# 130 cylinders, 16 heads and 63 sectors, as qemu gives a disk that size.
GEOMETRY = (130, 16, 63)
PARTITION = 63 * 512


def harddisk(path):
    cylinders, heads, sectors = GEOMETRY
    total = cylinders * heads * sectors

    def chs(lba):
        c, h, s = lba // (heads * sectors), lba // sectors % heads, lba % sectors + 1
        return bytes([h, s | (c >> 2 & 0xC0), c & 0xFF])
    entry = bytes([0x80]) + chs(sectors) + bytes([0x06]) + chs(total - 1) + \
        (sectors).to_bytes(4, "little") + (total - sectors).to_bytes(4, "little")
    mbr = bytearray(512)
    mbr[446:462] = entry
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(mbr)
        f.truncate(total * 512)
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "8", "-g", "%d/%d" % (heads, sectors), "-h", str(sectors),
                    "--offset", str(sectors), path, str((total - sectors) // 2)], check=True,
                   stdout=subprocess.DEVNULL)


def mtools(tool, image, *args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    subprocess.run([tool, "-i", image] + list(args), check=True, env=env, stdout=subprocess.DEVNULL)


def freedosfiles():
    """The FreeDOS files, each checked against its SHA-256."""
    where = os.environ.get("FREEDOS_DIR")
    if not where:
        sys.exit("dos: FREEDOS_DIR must name the folder with %s" % ", ".join(FREEDOS))
    files = {}
    for name, digest in FREEDOS.items():
        path = os.path.join(where, name)
        if not os.path.exists(path):
            sys.exit("dos: %s is not in %s" % (name, where))
        if hashlib.sha256(open(path, "rb").read()).hexdigest() != digest:
            sys.exit("dos: %s is not the FreeDOS file it must be (SHA-256 %s)" % (path, digest))
        files[name] = path
    return files


# A session that says nothing for this long, in seconds, has stalled: no
# case takes a tenth of it.
STALL = 120


def connect(path):
    """A connection to one of qemu's sockets, once qemu has made it."""
    conn = socket.socket(socket.AF_UNIX)
    for _ in range(100):
        try:
            conn.connect(path)
            return conn
        except OSError:
            time.sleep(0.1)
    sys.exit("dos: qemu made no socket %s" % path)


def watch(machine, console, monitor, keys):
    """Everything the console says until the machine stops, or stalls.
    A second after the marker of a case that has keys to press, when the
    shell has long started the program and the program is far from done,
    the keys are pressed on the machine's keyboard, through qemu's
    monitor, a key each 0.3 s."""
    conn = connect(console)
    control = connect(monitor) if keys else None
    said = b""
    waiting = dict(keys)
    since = {}
    heard = time.time()
    while machine.poll() is None and time.time() - heard < STALL:
        ready, _, _ = select.select([conn], [], [], 0.05)
        if ready:
            chunk = conn.recv(65536)
            if not chunk:
                break
            said += chunk
            heard = time.time()
        for marker in list(waiting):
            if marker not in since and b"#" + marker + b"\r\n" in said:
                since[marker] = time.time()
            if marker in since and time.time() - since[marker] > 1:
                for key in waiting.pop(marker):
                    control.sendall(b"sendkey " + key.encode() + b"\n")
                    time.sleep(0.3)
    conn.close()
    if control is not None:
        control.close()
    return said


def runfreedos(work, drive, floppy, cases):
    """Boots FreeDOS and runs the batch on the case disk, which is then
    read back; the console is what the serial port carried."""
    files = freedosfiles()
    boot = os.path.join(work, "boot.img")
    subprocess.run(["mkfs.fat", "-C", boot, "1440"], check=True, stdout=subprocess.DEVNULL)
    # The boot sector's code, over the parameter block mkfs.fat wrote.
    image = bytearray(open(boot, "rb").read())
    code = open(files["BOOT144.BIN"], "rb").read()
    image[0:3] = code[0:3]
    image[62:512] = code[62:512]
    open(boot, "wb").write(image)
    config = os.path.join(work, "CONFIG.SYS")
    with open(config, "w", newline="") as f:
        f.write("SWITCHES=/N /F\r\nLASTDRIVE=Z\r\nBREAK=ON\r\nSHELL=A:\\COMMAND.COM A:\\ /E:1024 /P\r\n")
    autoexec = os.path.join(work, "AUTOEXEC.BAT")
    with open(autoexec, "w", newline="") as f:
        f.write("@echo off\r\nCTTY COM1\r\nC:\r\ncall TESTS.BAT\r\nA:\\OFF.COM\r\n")
    mtools("mcopy", boot, files["KERNEL.SYS"], files["COMMAND.COM"], config, autoexec, assemble("off", work), "::")

    disk = os.path.join(work, "disk.img")
    harddisk(disk)
    part = "%s@@%d" % (disk, PARTITION)
    mtools("mcopy", part, "-s", *[os.path.join(drive, name) for name in sorted(os.listdir(drive))], "::")
    for k, case in cases:
        if case.readonly:
            mtools("mattrib", part, "+r", "::C%02d/%s" % (k, case.readonly))

    sock = os.path.join(work, "serial")
    machine = subprocess.Popen(
        ["qemu-system-i386", "-cpu", "486", "-m", "16", "-display", "none", "-no-reboot",
         # The boot floppy, which the cases only read, write-protected.
         "-drive", "file=%s,format=raw,if=floppy,index=0,readonly=on" % boot,
         "-drive", "file=%s,format=raw,if=floppy,index=1" % floppy,
         "-drive", "file=%s,format=raw,if=ide" % disk,
         "-chardev", "socket,id=console,path=%s,server=on,wait=on" % sock, "-serial", "chardev:console", "-monitor", "unix:%s.monitor,server=on,wait=off" % sock,
         "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-boot", "a"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keys = {b"C%02d" % k: case.keys for k, case in cases if case.keys}
    said = watch(machine, sock, sock + ".monitor", keys)
    with open(os.path.join(work, "console.log"), "wb") as f:
        f.write(said)
    try:
        machine.wait(timeout=5)
    except subprocess.TimeoutExpired:
        machine.kill()
        machine.wait()

    problems = []
    # The partition on its own, for fsck.fat.
    alone = os.path.join(work, "partition.img")
    with open(disk, "rb") as f, open(alone, "wb") as g:
        f.seek(PARTITION)
        shutil.copyfileobj(f, g)
    check = subprocess.run(["fsck.fat", "-n", alone], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check.returncode != 0:
        problems.append("the case disk does not check clean: %s" % check.stdout.decode(errors="replace"))
    back = os.path.join(work, "back")
    os.mkdir(back)
    mtools("mcopy", part, "-s", "-n", "::*", back)
    # What the console said during each case, by its marker.
    console = {}
    pieces = re.split(rb"#(C\d\d|END)\r\n", said)
    for marker, words in zip(pieces[1::2], pieces[2::2]):
        if marker != b"END":
            console[int(marker[1:])] = words
    return back, console, problems


def main():
    machine, com, host = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if machine not in ("freedos", "dosbox"):
        sys.exit(__doc__)
    cases = [(k, onmachine(case, machine)) for k, case in enumerate(CASES)]
    words = sys.argv[4:]
    cases = [(k, case) for k, case in cases
             if case is not None and (not words or any(word in case.what for word in words))]
    work = tempfile.mkdtemp(prefix="vexmarl-dos-")
    os.chmod(work, 0o777)
    drive = os.path.join(work, "c")
    os.mkdir(drive)
    os.mkdir(os.path.join(drive, "R"))
    shutil.copy(com, os.path.join(drive, "VEXMARL.COM"))
    shutil.copy(os.path.join(os.path.dirname(com), "RUNTIME.COM"), os.path.join(drive, "RUNTIME.COM"))
    shutil.copy(assemble("lowmem", work), os.path.join(drive, "LOWMEM.COM"))
    floppy = os.path.join(work, "floppy.img")
    subprocess.run(["mkfs.fat", "-C", "-F", "12", floppy, "360"], check=True, stdout=subprocess.DEVNULL)
    fill(drive, cases)
    with open(os.path.join(drive, "TESTS.BAT"), "w", newline="") as f:
        f.write(batch(cases))
    run = runfreedos if machine == "freedos" else rundosbox
    root, console, problems = run(work, drive, floppy, cases)

    for problem in problems:
        print("dos: %s" % problem)
    if not os.path.exists(os.path.join(root, "R", "DONE")):
        problems.append("the batch did not run to its end")
        print("dos: the batch did not run to its end")
    broken = bool(problems)
    failed = 0
    for k, case in cases:
        folder = os.path.join(root, "C%02d" % k)
        result = os.path.join(root, "R", "C%02d" % k)
        problems = []
        # The last line the tests of the ERRORLEVEL wrote.
        got = open(result + ".ST", "rb").read().split() if os.path.exists(result + ".ST") else []
        got = got[-1] if got else b"(none)"
        if case.status is not None and got != str(case.status).encode():
            problems.append("ERRORLEVEL %s, not %d" % (got.decode(errors="replace"), case.status))
        if case.out is not None:
            printed = open(result + ".OUT", "rb").read() if os.path.exists(result + ".OUT") else None
            want = case.out.replace(b"{dir}", ("C%02d" % k).encode())
            if printed != want:
                problems.append("standard output %r, not %r" % (printed, want))
        if console is not None and case.console is not None and console.get(k) != case.console:
            problems.append("the console said %r, not %r" % (console.get(k), case.console))
        for name, want in case.after.items():
            path = os.path.join(folder, *name.split("\\"))
            held = open(path, "rb").read() if os.path.exists(path) else None
            if want is ABSENT:
                if held is not None:
                    problems.append("%s was made" % name)
            elif held is None:
                problems.append("%s is not there" % name)
            elif callable(want):
                wrong = want(held)
                if wrong:
                    problems.append("%s %s" % (name, wrong))
            elif held != want:
                problems.append("%s holds the wrong bytes" % name)
        # Every target is the host build's too.
        for name, want in case.after.items():
            sources = [f for f in case.files if f in ("IN.BIN", "SAMPLE.GIF")]
            if want is not ABSENT and sources and name.endswith(".TXT"):
                reference = subprocess.run([host, os.path.join(folder, sources[0]), "/dev/stdout"],
                                           stdout=subprocess.PIPE, check=True).stdout
                if open(os.path.join(folder, name), "rb").read() != reference:
                    problems.append("%s is not the host build's target" % name)
        if case.what == "a full floppy":
            check = subprocess.run(["fsck.fat", "-n", floppy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0:
                problems.append("the floppy does not check clean: %s" % check.stdout.decode(errors="replace"))
            copy = os.path.join(work, "floppy-out.txt")
            subprocess.run(["mcopy", "-n", "-i", floppy, "::OUT.TXT", copy], check=False)
            kept = open(copy, "rb").read() if os.path.exists(copy) else b""
            if not kept or not text(BIG).startswith(kept):
                problems.append("the floppy keeps %d bytes, not a start of the text" % len(kept))
        if problems:
            print("dos: %s (%s): %s" % (case.what, case.line, "; ".join(problems)))
            failed += 1
    if os.environ.get("DOS_TEST_KEEP"):
        print("dos: the session's files are in %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    where = "on FreeDOS under qemu" if machine == "freedos" else "under DOSBox as a 386"
    if failed or broken:
        print("dos: %d of %d cases failed %s" % (failed, len(cases), where))
        sys.exit(1)
    skipped = ["%s (%s)" % (case.what, case.differs[machine][1]) for case in CASES
               if onmachine(case, machine) is None]
    print("dos: %d cases, each as it must be, %s" % (len(cases), where))
    for what in skipped:
        print("dos: not run here: %s" % what)


if __name__ == "__main__":
    main()
