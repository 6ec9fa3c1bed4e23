#!/usr/bin/env python3
"""Times vexmarl against the I/O floor and the usual base64 tools.

Runs the commands interleaved, round after round, so that a machine whose
speed drifts treats them all alike, and reports the medians of wall, user
and system time, the peak resident memory of each, and vexmarl's ratios:
each a ratio of the pair run in one round, as the median and range over
the rounds. Each folder given holds a source; the folders' file systems
are timed side by side, each with a new target and with a target of the
same length rewritten. The floor reads the source in 128 KiB blocks and
writes exactly the text's length in page-aligned 128 KiB pieces.

usage: compare.py BUILD_DIR ROUNDS FOLDER...
       compare.py --to64 JSON    (prints a Google Benchmark run of to64)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys


def run(timeit, argv, stdout=None):
    """Runs argv under timeit; returns (wall s, user s, sys s, peak RSS KiB)."""
    cmd = [timeit] + (["-o", stdout] if stdout else []) + argv
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, check=False)
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    wall, user, sys_, rss = proc.stdout.split()
    return float(wall), float(user), float(sys_), int(rss)


def commands(build, source, work):
    out = os.path.join(work, "out")
    cmds = {
        "vexmarl": ([os.path.join(build, "vexmarl"), source, out], None),
    }
    # The same program with its encoder capped at a narrower kernel.
    for cap in ("avx2", "scalar"):
        capped = os.path.join(f"{build}-{cap}", "vexmarl")
        if os.path.exists(capped):
            cmds[f"vexmarl, {cap} cap"] = ([capped, source, out], None)
    cmds |= {
        "floor": ([os.path.join(build, "bench", "floor"), source, out], None),
        "base64 -w 72": (["base64", "-w", "72", source], out),
    }
    if shutil.which("openssl"):
        cmds["openssl base64 -e"] = (["openssl", "base64", "-e", "-in", source, "-out", out], None)
    return cmds, out


def measure(timeit, cmds, out, rounds, rewrite=False):
    """The medians of each command's figures, and each command's wall
    times round by round: each run on a new target, or, with rewrite, on
    a target of the same length already there, which it cuts and writes
    again."""
    results = {name: [] for name in cmds}
    for r in range(rounds):
        # Every other round runs the commands in the reverse order, so that
        # a command's place in the round (what ran before it, how long the
        # machine has been at work) weighs on each alike.
        order = list(cmds.items()) if r % 2 == 0 else list(reversed(cmds.items()))
        for name, (argv, stdout) in order:
            if os.path.exists(out):
                os.unlink(out)  # freeing the last target's pages is not the next run's cost
            if rewrite:
                run(timeit, argv, stdout)
                os.sync()
            results[name].append(run(timeit, argv, stdout))
    if os.path.exists(out):
        os.unlink(out)
    medians = {name: [statistics.median(col) for col in zip(*rows)] for name, rows in results.items()}
    walls = {name: [row[0] for row in rows] for name, rows in results.items()}
    return medians, walls


def pairs(walls, name, other):
    """vexmarl (or a capped build) over another command, round by round:
    the median and the range of the ratios."""
    ratios = sorted(a / b for a, b in zip(walls[name], walls[other]))
    return statistics.median(ratios), ratios[0], ratios[-1]


def filesystem(folder):
    """The type of the file system a folder is on, as its mount names it."""
    for argv in (["findmnt", "-n", "-o", "FSTYPE", "-T", folder], ["stat", "-f", "-c", "%T", folder]):
        if shutil.which(argv[0]):
            kind = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
            if kind.returncode == 0 and kind.stdout.strip():
                return kind.stdout.decode().split()[0]
    return "?"


def to64report(path):
    """Prints each to64 case of a Google Benchmark JSON report."""
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    rate = {r["name"]: r["bytes_per_second"] for r in runs}
    print("to64 alone, and each kernel through it, against memcpy of the same blocks:")
    print(f"  {'case':<20}{'ns/call':>10}{'GB/s':>10}{'/memcpy':>10}")
    for r in runs:
        ratio = r["bytes_per_second"] / rate["memcpy_block"]
        print(f"  {r['name']:<20}{r['real_time']:>10.1f}{r['bytes_per_second'] / 1e9:>10.2f}{ratio:>10.2f}")


def report(title, med):
    print(title)
    print(f"  {'command':<20}{'wall s':>10}{'user s':>10}{'sys s':>10}{'peak RSS KiB':>14}{'vexmarl/this':>14}")
    base = med["vexmarl"][0]
    for name, (wall, user, sys_, rss) in med.items():
        ratio = "" if name == "vexmarl" else f"{base / wall:.2f}"
        print(f"  {name:<20}{wall:>10.4f}{user:>10.4f}{sys_:>10.4f}{round(rss):>14}{ratio:>14}")


def main():
    if sys.argv[1] == "--to64":
        to64report(sys.argv[2])
        return
    build, rounds, folders = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    timeit = os.path.join(build, "bench", "timeit")
    size = os.path.getsize(os.path.join(folders[0], "source"))
    # Each folder with a new target each run, and with a target rewritten.
    places = [(work, False) for work in folders] + [(work, True) for work in folders]
    walls = {}
    label = {}
    for work, rewrite in places:
        label[work, rewrite] = filesystem(work) + (", rewritten" if rewrite else ", new")
        cmds, out = commands(build, os.path.join(work, "source"), work)
        big, walls[work, rewrite] = measure(timeit, cmds, out, rounds, rewrite)
        report(f"{size / 2**20:.0f} MiB source, target {label[work, rewrite]} ({work}), median of {rounds} rounds:",
               big)

    # The ratios side by side, each of the pairs run in one round.
    names = list(walls[places[0]])
    print(f"{size / 2**20:.0f} MiB, wall time of vexmarl / that, median [min-max] of {rounds} interleaved pairs:")
    print(f"  {'target:':<42}" + "".join(f"{label[p]:>20}" for p in places))
    for name in [n for n in names if n.startswith("vexmarl")]:
        for other in [n for n in names if not n.startswith("vexmarl")]:
            cells = ["%.2f [%.2f-%.2f]" % pairs(walls[p], name, other) for p in places]
            print(f"  {name + ' / ' + other:<42}" + "".join(f"{c:>20}" for c in cells))
    # Each peer over vexmarl: how many times vexmarl's time it takes.
    for other in [n for n in names if not n.startswith("vexmarl") and n != "floor"]:
        cells = ["%.2f [%.2f-%.2f]" % pairs(walls[p], other, "vexmarl") for p in places]
        print(f"  {other + ' / vexmarl':<42}" + "".join(f"{c:>20}" for c in cells))

    # Start-up: a 1 KiB source, many runs.
    work = folders[0]
    small = os.path.join(work, "small")
    with open(small, "wb") as f:
        f.write(os.urandom(1024))
    cmds, out = commands(build, small, work)
    for name in [n for n in cmds if n == "floor" or n.startswith("vexmarl, ")]:
        del cmds[name]
    report(f"1 KiB source, median of {rounds * 50} rounds:", measure(timeit, cmds, out, rounds * 50)[0])

    # Memory must not grow with the source: a 1 MiB one against the big one.
    mib = os.path.join(work, "mib")
    with open(mib, "wb") as f:
        f.write(os.urandom(2**20))
    rss = run(timeit, [os.path.join(build, "vexmarl"), mib, out])[3]
    print(f"vexmarl peak RSS: {rss} KiB on 1 MiB, {round(big['vexmarl'][3])} KiB on {size / 2**20:.0f} MiB")
    for p in (out, small, mib):
        if os.path.exists(p):
            os.unlink(p)


if __name__ == "__main__":
    main()
