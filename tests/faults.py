#!/usr/bin/env python3
"""Every system call of a run made to fail, one at a time, with its streams
captured: which failing runs say nothing, and why.

A run that fails where a pipe or a terminal could take its message, and
says nothing, leaves its user with an exit status alone. This sweep runs
a good encoding under strace once to list its calls, then once for each
call with that call failed (EIO), each time with standard output and
error on two pipes, on one pipe, on a file and a pipe, and on the
target and a pipe, each without a controlling terminal and with a pty as
one, and counts the runs that exit 1 in silence, by the call that
failed, and those whose message is cut short or told twice. Some silences are
the rule, and are counted apart: a call on standard output or error
itself (an fstat of descriptor 1, say) leaves the run unable to tell what
the stream is, and a file the run holds but cannot look at may be any
stream; a failure before the program runs is the loader's. The
terminal takes the message in the last two where there is one.

As root, two runs more are swept whose target the source disk holds or
stands for: the source onto a loop device over it, and that loop device
onto the source. Whatever call fails, in any run, the source must be left
as it was.

usage: tests/faults.py VEXMARL [--require-none]

With --require-none it exits 1 if a run was silent where a stream could
have been told apart, did not end within a minute, changed its source,
or told a message cut short or twice.
"""
import collections
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import tty

# Calls not failed: the start and the end of a process, and brk, which
# the kernel never fails (it keeps the old break), so that a failure
# injected there breaks the C library's heap, not the program.
SKIP = {"execve", "exit_group", "exit", "rt_sigreturn", "brk"}

# The runs swept: a source and a target, and what the run is started
# under. A target on another file system than the streams' files makes
# the run read /sys; few descriptors leave it none to spare. The tmpfs
# target's name is this sweep's own, so that sweeps side by side (two
# builds' suites) do not write each other's, and it is removed at the end.
ELSEWHERE = "/dev/shm/vexmarl-faults-%d.txt" % os.getpid()
SCENARIOS = (
    ("in.gif", "out.txt", []),
    ("in.gif", ELSEWHERE, []),
    ("missing.gif", "out.txt", []),
    ("in.gif", "out.txt", ["prlimit", "--nofile=5"]),
)

# The stream sets: what standard output and error are. With standard
# output the target's own file (as >> opens it), the messages go to
# standard error; that set is swept only where the target is a file of
# the sweep's, not the source nor a disk.
SETS = ("two pipes", "one pipe", "a file and a pipe", "the target and a pipe")

# How long one run may take, in seconds, before it is stopped, with all
# it started (FAULTS_BOUND sets another, to try the stopping itself).
BOUND = float(os.environ.get("FAULTS_BOUND", "60"))


def messages(scenario):
    """The messages a run of the scenario may tell, each whole."""
    source, target, _ = scenario
    return ("Usage: vexmarl source.gif target.txt\n".encode(),
            ("Cant open gifimage %s for reading\n" % source).encode(),
            ("Cant open target file %s for writing\n" % target).encode(),
            ("Cant write target file %s\n" % target).encode(),
            b"Read error")


def told(said, scenario):
    """How a run told what it said: "nothing", "once" (one message,
    whole), "twice" (one told more than once, or two told), "cut" (a
    message cut short) or "other" (words not the program's: the loader's
    or the C library's, when a call they make fails)."""
    if not said:
        return "nothing"
    rest = said
    whole = 0
    for m in messages(scenario):
        whole += rest.count(m)
        rest = rest.replace(m, b"")
    if rest:
        return "cut" if any(m.startswith(rest) for m in messages(scenario)) else "other"
    return "once" if whole == 1 else "twice"


def run(vexmarl, folder, scenario, strace_args, streams, terminal=False):
    """Runs vexmarl on a scenario under strace, in a session of its own,
    with a pty as its controlling terminal where terminal is set; returns
    (status, said, trace). said is what its streams and the terminal got.
    Past the bound, the session is killed, strace and vexmarl alike, and
    TimeoutExpired raised."""
    source, target, under = scenario
    trace = os.path.join(folder, "trace")
    argv = ["strace", "-f", "-qq", "-o", trace] + strace_args + under + [vexmarl, source, target]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    log = os.path.join(folder, "log.txt")
    master = slave = None
    if terminal:
        master, slave = os.openpty()
        tty.setraw(slave)

    def controlled():
        # The terminal is the run's by /dev/tty alone, as a user's is: it
        # holds no descriptor of it.
        if slave is not None:
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.close(slave)

    if streams == "a file and a pipe":
        out = open(log, "wb")
    elif streams == "the target and a pipe":
        out = open(os.path.join(folder, target), "ab")
    else:
        out = subprocess.PIPE
    err = subprocess.STDOUT if streams == "one pipe" else subprocess.PIPE
    try:
        p = subprocess.Popen(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             start_new_session=True, preexec_fn=controlled,
                             pass_fds=(slave,) if slave is not None else ())
        try:
            got, goterr = p.communicate(timeout=BOUND)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise
    finally:
        if out is not subprocess.PIPE:
            out.close()
        if slave is not None:
            os.close(slave)
    said = (got or b"") + (goterr or b"")
    if streams == "a file and a pipe":
        with open(log, "rb") as f:
            said = f.read() + said
    if master is not None:
        os.set_blocking(master, False)
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                said += chunk
        except OSError:
            pass
        os.close(master)
    with open(trace, errors="replace") as f:
        text = f.read()
    return p.returncode, said, text


def calls(vexmarl, folder, scenario, streams, terminal):
    """The calls of a run, by name, each with how many times it is made;
    none where the run did not end within the bound."""
    try:
        _, _, text = run(vexmarl, folder, scenario, [], streams, terminal)
    except subprocess.TimeoutExpired:
        return collections.Counter()
    counts = collections.Counter()
    for line in text.splitlines():
        m = re.match(r"^\d+\s+([a-z_0-9]+)\(", line)
        if m and m.group(1) not in SKIP:
            counts[m.group(1)] += 1
    return counts


def cause(name, text):
    """What a failed call was about, from the trace of the run."""
    lines = text.splitlines()
    at = next((k for k, l in enumerate(lines) if "INJECTED" in l), None)
    if at is None:
        return name + " (not reached)"
    line = lines[at]
    # The program's own first call ignores SIGPIPE: what fails before it
    # fails in the loader or the C library's start.
    started = next((k for k, l in enumerate(lines) if "rt_sigaction(SIGPIPE" in l), len(lines))
    if at < started:
        return name + " before the program ran"
    if "/sys/" in line:
        return name + " in /sys"
    if re.match(r"^\d+\s+[a-z_0-9]+\((1|2)[,)]", line):
        return name + " of a standard stream"
    if "/dev/tty" in line:
        return name + " of the terminal"
    path = re.search(r'"([^"]+)"', line)
    if path:
        return "%s of the name %s" % (name, path.group(1))
    fd = re.match(r"^\d+\s+[a-z_0-9]+\((\d+)[,)]", line)
    if fd:
        return "%s of an open file (descriptor %s)" % (name, fd.group(1))
    return name


def loopdevice(path):
    """A loop device set up over the file, or None where none can be."""
    if os.geteuid() != 0:
        return None
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    p = subprocess.run(["losetup", "--find", "--show", path], capture_output=True, text=True, env=env)
    return p.stdout.strip() if p.returncode == 0 and p.stdout.strip() else None


def detach(disk):
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    subprocess.run(["losetup", "--detach", disk], env=env)


def sweep(vexmarl, folder, scenario, source, original, found):
    """Runs a scenario once for each of its calls failed in turn, under each
    set of streams, and counts in found what each run that went wrong did.
    Returns how many runs were made."""
    runs = 0

    def clean():
        # What an earlier run left: its target and log, never the source,
        # nor a name outside the folder (a device).
        for leftover in ("out.txt", "log.txt", scenario[1]):
            path = os.path.join(folder, leftover)
            if os.path.dirname(path) == folder and path != source and os.path.exists(path):
                os.unlink(path)

    for streams, terminal in [(st, t) for st in SETS for t in (False, True)]:
        if streams == "the target and a pipe" and scenario[1] not in ("out.txt", ELSEWHERE):
            continue
        # The calls as a run under these streams makes them: where a
        # message goes decides which calls it takes.
        clean()
        listing = calls(vexmarl, folder, scenario, streams, terminal)
        for name, count in sorted(listing.items()):
            for when in range(1, count + 1):
                clean()
                inject = ["-e", "inject=%s:error=EIO:when=%d" % (name, when)]
                runs += 1
                try:
                    status, said, text = run(vexmarl, folder, scenario, inject, streams, terminal)
                except subprocess.TimeoutExpired:
                    found["hung"]["%s, %s" % (name, streams)] += 1
                    continue
                finally:
                    with open(source, "rb") as f:
                        intact = f.read() == original
                    if not intact:
                        found["changed"]["%s onto %s, %s failed (%d), %s" %
                                         (scenario[0], scenario[1], name, when, streams)] += 1
                        with open(source, "wb") as f:
                            f.write(original)
                if status < 0:
                    found["ended"]["%s, ended by signal %d" % (name, -status)] += 1
                how = told(said, scenario)
                where = "%s, %s%s" % (name, streams, ", a terminal" if terminal else "")
                if how in ("cut", "twice"):
                    found[how]["%s: %r" % (where, said[:80])] += 1
                if status == 0 or said:
                    continue
                why = cause(name, text)
                kept = any(k in why for k in ("of a standard stream", "before the program ran", "of an open file"))
                found["blind" if kept else "silent"][why + ", " + streams + (", a terminal" if terminal else "")] += 1
    return runs


def left(vexmarl):
    """The processes of the program still running, but zombies."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue  # the sweep, which names the program too
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and vexmarl.encode() in cmd:
            found.append(int(pid))
    return found


def main():
    vexmarl = os.path.abspath(sys.argv[1])
    require = "--require-none" in sys.argv[2:]
    if shutil.which("strace") is None:
        print("faults: strace is missing; nothing swept")
        return 0
    found = {k: collections.Counter() for k in ("silent", "blind", "ended", "hung", "changed", "cut", "twice",
                                                "left")}
    runs = 0
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.gif")
        original = os.urandom(5000)
        with open(source, "wb") as f:
            f.write(original)
        disk = loopdevice(source)
        scenarios = SCENARIOS + (((source, disk, []), (disk, source, [])) if disk else ())
        try:
            for scenario in scenarios:
                runs += sweep(vexmarl, folder, scenario, source, original, found)
        finally:
            if disk:
                detach(disk)
            if os.path.exists(ELSEWHERE):
                os.unlink(ELSEWHERE)
    if not disk:
        print("faults: unchecked here: a source that its target stands for (a loop device needs root)")
    # No run stopped at the bound may have left the program running.
    for pid in left(vexmarl):
        found["left"]["process %d of the program, still running after the sweep" % pid] += 1
        os.kill(pid, signal.SIGKILL)
    total = {k: sum(v.values()) for k, v in found.items()}
    print("faults: %d runs; %d silent where a stream could be told apart; %d silent before the program ran, "
          "or blind to its streams or to a file it holds; %d that changed their source; %d with a message cut "
          "short, %d with one told twice" %
          (runs, total["silent"], total["blind"], total["changed"], total["cut"], total["twice"]))
    for kind, after in (("silent", ""), ("blind", ""), ("ended", ""), ("hung", " (stopped at the bound)"),
                        ("changed", ""), ("cut", ""), ("twice", ""), ("left", "")):
        for why, n in found[kind].most_common():
            print("  %-7s %4d  %s%s" % (kind, n, why, after))
    wrong = found["silent"] or found["hung"] or found["changed"] or found["cut"] or found["twice"] or found["left"]
    return 1 if require and wrong else 0


if __name__ == "__main__":
    sys.exit(main())
