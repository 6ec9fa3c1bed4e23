#!/usr/bin/env python3
"""Every system call of a run made to fail, one at a time, with its streams
captured: which failing runs say nothing, and why.

A run that fails where a pipe or a terminal could take its message, and
says nothing, leaves its user with an exit status alone. This sweep runs
a good encoding under strace once to list its calls, then once for each
call with that call failed (EIO), each time with standard output and
error on two pipes, on one pipe, and on a file and a pipe, and counts the
runs that exit 1 in silence, by the call that failed. Some silences are
the rule, and are counted apart: a call on standard output or error
itself (an fstat of descriptor 1, say) leaves the run unable to tell what
the stream is, and a file the run holds but cannot look at may be any
stream; a failure before the program runs is the loader's. A terminal
would take the message in the last two; none is here.

usage: tests/faults.py VEXMARL [--require-none]

With --require-none it exits 1 if a run was silent where a stream could
have been told apart, or did not end within a minute.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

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

# The stream sets: what standard output and error are.
SETS = ("two pipes", "one pipe", "a file and a pipe")


def run(vexmarl, folder, scenario, strace_args, streams):
    """Runs vexmarl on a scenario under strace; returns (status, said, trace)."""
    source, target, under = scenario
    trace = os.path.join(folder, "trace")
    argv = ["strace", "-f", "-qq", "-o", trace] + strace_args + under + [vexmarl, source, target]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    log = os.path.join(folder, "log.txt")
    if streams == "two pipes":
        p = subprocess.run(argv, cwd=folder, capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
        said = p.stdout + p.stderr
    elif streams == "one pipe":
        p = subprocess.run(argv, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           stdin=subprocess.DEVNULL, timeout=60)
        said = p.stdout
    else:
        with open(log, "wb") as f:
            p = subprocess.run(argv, cwd=folder, stdout=f, stderr=subprocess.PIPE, env=env,
                               stdin=subprocess.DEVNULL, timeout=60)
        with open(log, "rb") as f:
            said = f.read() + p.stderr
    with open(trace, errors="replace") as f:
        text = f.read()
    return p.returncode, said, text


def calls(vexmarl, folder, scenario):
    """The calls of a run, by name, each with how many times it is made."""
    _, _, text = run(vexmarl, folder, scenario, [], "two pipes")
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


def main():
    vexmarl = os.path.abspath(sys.argv[1])
    require = "--require-none" in sys.argv[2:]
    if shutil.which("strace") is None:
        print("faults: strace is missing; nothing swept")
        return 0
    silent = collections.Counter()
    blind = collections.Counter()
    signalled = collections.Counter()
    hung = collections.Counter()
    runs = 0
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "in.gif"), "wb") as f:
            f.write(os.urandom(5000))
        for scenario in SCENARIOS:
            for name, count in sorted(calls(vexmarl, folder, scenario).items()):
                for when in range(1, count + 1):
                    for streams in SETS:
                        for leftover in ("out.txt", "log.txt", scenario[1]):
                            if os.path.exists(os.path.join(folder, leftover)):
                                os.unlink(os.path.join(folder, leftover))
                        inject = ["-e", "inject=%s:error=EIO:when=%d" % (name, when)]
                        try:
                            status, said, text = run(vexmarl, folder, scenario, inject, streams)
                        except subprocess.TimeoutExpired:
                            hung["%s, %s" % (name, streams)] += 1
                            continue
                        finally:
                            runs += 1
                        if status < 0:
                            signalled["%s, ended by signal %d" % (name, -status)] += 1
                        if status == 0 or said:
                            continue
                        why = cause(name, text)
                        kept = any(k in why for k in ("of a standard stream", "before the program ran", "of an open file"))
                        (blind if kept else silent)[why + ", " + streams] += 1
    if os.path.exists(ELSEWHERE):
        os.unlink(ELSEWHERE)
    print("faults: %d runs; %d silent where a stream could be told apart; %d silent before the program ran, "
          "or blind to its streams or to a file it holds" % (runs, sum(silent.values()), sum(blind.values())))
    for why, n in silent.most_common():
        print("  silent  %4d  %s" % (n, why))
    for why, n in blind.most_common():
        print("  blind   %4d  %s" % (n, why))
    for why, n in signalled.most_common():
        print("  ended   %4d  %s" % (n, why))
    for why, n in hung.most_common():
        print("  hung    %4d  %s (stopped after a minute)" % (n, why))
    return 1 if require and (silent or hung) else 0


if __name__ == "__main__":
    sys.exit(main())
