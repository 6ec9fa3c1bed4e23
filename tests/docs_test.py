#!/usr/bin/env python3
"""Holds the user's pages to what the program and the packages do.

  docs_test.py pages VEXMARL
      README.md, the manual page and the Linux tarball's README: every
      shell command line each shows is run, in a folder laid out as the
      page's reader has it (a clone, an unpacked tarball, an installed
      program) with the shipped sample, and must print what the page
      shows and succeed, unless the page's next line asks for its status
      with "echo $?"; every page's list of messages must be the program's
      five messages, as it prints them; and each row of README.md's
      tables of decoders is run, and must do what it says.
      The pages for Windows and MS-DOS fit their screens (79 columns), and
      so do the manuals rendered for those systems, which leave out the
      parts that hold only elsewhere and open with their own system's
      section. A build given the publisher's settings (the maintainer and
      the homepage) carries them; one without says it is a test build.
      Every user's page fits 79 columns, the manual as man shows it at
      80 and as text among them, and the maintainers' pages where they
      are prose. The program names its release and commit in itself; a
      lock of the whole file meets its lock, as the pages say, and a
      target it made and refused leaves nothing.
  docs_test.py packages FOLDER
      The release's tarballs and zips: each holds exactly the files its
      page lists, in one top folder of its own name, its pages fit their
      screens, its page shows on its first screen what to type, and the
      tarball for this machine runs its own page's examples. The packages
      name their commit, and a test build says that it is one; each
      package's program names the release and its commit, and the Windows
      program says them in its properties too.
  docs_test.py cmd WINE FOLDER
      The Windows zip, unpacked in FOLDER: the cmd command lines its page
      shows are run by Wine's cmd.exe there, and must print what the page
      shows; so is a PowerShell line that only starts the program. Lines
      Wine cannot run (certutil, fc, and the rest of PowerShell's, which
      Wine has no working program for) are named, not run.

A failure names the page, the line and what went wrong.
"""
import base64
import fcntl
import glob
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import pages  # noqa: E402

SAMPLE = os.path.join(TOP, "samples", "vexmarl.gif")
MANUAL = os.path.join(TOP, "doc", "vexmarl.1.in")
SCREEN = 24  # the lines a terminal shows at once
COLUMNS = 79  # the characters a line of a DOS or Windows console holds, and one to spare

# The manual for each system's zip: the words of what holds only
# elsewhere, which it must not hold, and the section it opens with.
SYSTEMS = {
    "windows": ("WINDOWS", ("mkfifo", "ulimit", "loop device", "/dev/", "/proc", "/sys", "fcntl", "O_TMPFILE",
                            "inode", "TRUENAME", "DOSBox", "FreeDOS", "ERRORLEVEL 1,")),
    "dos": ("MS-DOS", ("mkfifo", "ulimit", "loop device", "/dev/", "/proc", "/sys", "fcntl", "O_TMPFILE",
                       "inode", "PowerShell", "CONOUT$", "UTF-16", "Wine")),
}
problems = []


def fail(where, what):
    problems.append("%s: %s" % (where, what))
    print("docs: %s: %s" % (where, what))


def text(data):
    """The target vexmarl must write for data, made by Python's encoder."""
    b64 = base64.b64encode(data)
    return b"".join(b64[i:i + 72] + b"\r\n" for i in range(0, len(b64), 72))


def runshell(page, folder, env):
    """Runs the shell examples of the page in the folder, each block in one
    shell, and holds each command to what the page shows."""
    for block in pages.blocks(page):
        commands = [(command, output) for prompt, command, output in block if prompt == "$"]
        if not commands:
            continue
        # Each command's output and status, told apart by markers of NUL
        # bytes, which no command here prints; the status is given back
        # to the next command, so that "echo $?" sees it.
        script = "".join('%s\n__s=$?; printf "\\0%%d\\0" $__s; (exit $__s)\n' % command for command, _ in commands)
        run = subprocess.run(["bash", "-c", script], cwd=folder, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120)
        parts = run.stdout.split(b"\0")
        for k, (command, output) in enumerate(commands):
            name = os.path.relpath(page, TOP) if page.startswith(TOP) else os.path.basename(page)
            where = "%s: $ %s" % (name, command)
            if 2 * k + 1 >= len(parts):
                fail(where, "did not run (the block stopped before it)")
                break
            # A terminal shows a CR LF line end as it shows LF.
            printed = parts[2 * k].decode(errors="replace").replace("\r\n", "\n")
            status = int(parts[2 * k + 1])
            shown = "".join(line + "\n" for line in output)
            if printed.strip() != shown.strip() or (shown and printed != shown):
                fail(where, "printed %r, where the page shows %r" % (printed, shown))
            asked = k + 1 < len(commands) and commands[k + 1][0] == "echo $?"
            if status != 0 and not asked and not command.startswith("echo "):
                fail(where, "ended with status %d" % status)


def scratch():
    return tempfile.mkdtemp(prefix="vexmarl-docs-")


def environment(folder, path=None):
    env = dict(os.environ, HOME=folder, LC_ALL="C.UTF-8")
    if path:
        env["PATH"] = path + os.pathsep + env["PATH"]
    return env


def examples(vexmarl):
    """README.md from a clone, the manual page installed, the Linux page
    in its tarball."""
    vexmarl = os.path.abspath(vexmarl)
    clone = scratch()
    os.makedirs(os.path.join(clone, "build"))
    os.makedirs(os.path.join(clone, "samples"))
    shutil.copy(vexmarl, os.path.join(clone, "build", "vexmarl"))
    shutil.copy(SAMPLE, os.path.join(clone, "samples", "vexmarl.gif"))
    runshell(os.path.join(TOP, "README.md"), clone, environment(clone))
    shutil.rmtree(clone)

    installed = scratch()
    os.makedirs(os.path.join(installed, "bin"))
    shutil.copy(vexmarl, os.path.join(installed, "bin", "vexmarl"))
    shutil.copy(SAMPLE, os.path.join(installed, "picture.gif"))
    runshell(os.path.join(TOP, "doc", "vexmarl.1.in"), installed,
             environment(installed, os.path.join(installed, "bin")))
    shutil.rmtree(installed)

    unpacked = scratch()
    for name, made in (("vexmarl", vexmarl), ("sample.gif", SAMPLE), ("vexmarl.1", MANUAL)):
        shutil.copy(made, os.path.join(unpacked, name))
    runshell(os.path.join(TOP, "doc", "README-linux.txt"), unpacked, environment(unpacked))
    shutil.rmtree(unpacked)


def widths(name, data):
    """A page whose every line fits a console of COLUMNS."""
    for number, line in enumerate(data.decode("utf-8").replace("\r\n", "\n").split("\n"), 1):
        if len(line) > COLUMNS:
            fail(name, "line %d is %d characters, past the %d a console shows" % (number, len(line), COLUMNS))


def render(system, page=MANUAL):
    """The manual as its system's zip holds it, rendered from the page."""
    work = scratch()
    text = os.path.join(work, "MANUAL.TXT")
    run = subprocess.run(["cmake", "-DPAGE=" + page, "-DTEXT=" + text, "-DSYSTEM=" + system,
                          "-P", os.path.join(TOP, "cmake", "manual.cmake")], capture_output=True)
    if run.returncode != 0:
        fail(page, "cannot be rendered for %s: %s" % (system, run.stderr.decode(errors="replace")))
        return b""
    data = open(text, "rb").read()
    shutil.rmtree(work)
    return data


def systemmanual(name, system, data):
    """A system's manual: its own section first, nothing that holds only
    elsewhere, and every line on its screen."""
    own, foreign = SYSTEMS[system]
    text = data.decode("utf-8").replace("\r\n", "\n")
    sections = [l for l in text.split("\n") if re.match(r"^[A-Z][A-Z -]+$", l)]
    if sections[:3] != ["NAME", "SYNOPSIS", own]:
        fail(name, "opens with %s, not NAME, SYNOPSIS and %s" % (sections[:3], own))
    for word in foreign:
        if word in text:
            fail(name, "holds %r, which holds only on other systems" % word)
    usage = {"windows": "vexmarl.exe source target", "dos": "VEXMARL source target"}[system]
    if usage not in text:
        fail(name, "does not give its own system's usage, %r" % usage)
    widths(name, data)


def prose(name, path, code):
    """A Markdown page whose lines fit a console of COLUMNS, but its
    tables' rows, which may be wider, and, where code is false (a
    maintainers' page), its command lines."""
    data = open(path, encoding="utf-8").read().split("\n")
    for number, line in enumerate(data, 1):
        if line.startswith("|") or (not code and line.startswith("    ")):
            continue
        if len(line) > COLUMNS:
            fail(name, "line %d is %d characters, past the %d a console shows" % (number, len(line), COLUMNS))


def screens():
    """Every user's page on its screen: the per-system pages and their
    manuals, the manual as man shows it at 80 columns and as text, and
    README.md; and the maintainers' pages where they are prose."""
    for page in ("README-windows.txt", "README-dos.txt", "README-linux.txt"):
        widths("doc/" + page, open(os.path.join(TOP, "doc", page), "rb").read())
    for system in SYSTEMS:
        systemmanual("the manual for %s" % system, system, render(system))
    work = scratch()
    text = os.path.join(work, "manual.txt")
    run = subprocess.run(["cmake", "-DPAGE=" + MANUAL, "-DTEXT=" + text, "-DEOL=LF", "-P",
                          os.path.join(TOP, "cmake", "manual.cmake")], capture_output=True)
    if run.returncode != 0:
        fail("doc/vexmarl.1.in", "cannot be rendered as text")
    else:
        widths("the manual as text (manual.txt)", open(text, "rb").read())
    if shutil.which("man"):
        shown = subprocess.run(["man", "-l", MANUAL], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        widths("the manual as man shows it at MANWIDTH=80", shown.stdout)
    shutil.rmtree(work)
    prose("README.md", os.path.join(TOP, "README.md"), True)
    for page in ("CONTRIBUTING.md", "RELEASING.md", os.path.join("bench", "README.md")):
        prose(page, os.path.join(TOP, page), False)


def version():
    """The release's version, as CMakeLists.txt gives it."""
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"^project\(vexmarl VERSION ([0-9.]+)", f.read(), re.M).group(1)


def ident(name, data, release, commit):
    """A program that names its release and commit in itself, for strings
    to find."""
    want = ("@(#) vexmarl %s (commit %s)" % (release, commit)).encode()
    if want not in data:
        found = re.findall(rb"@\(#\) vexmarl [^\0]*", data)
        fail(name, "does not name itself %r, but %r" % (want.decode(), [f.decode(errors="replace") for f in found]))


def properties(name, data, release, commit):
    """A Windows program's VERSIONINFO: the names and values Explorer shows
    in its Properties, as UTF-16."""
    for key, value in (("FileVersion", release), ("ProductVersion", "%s (commit %s)" % (release, commit)),
                       ("ProductName", "vexmarl"), ("OriginalFilename", "vexmarl.exe"),
                       ("LegalCopyright", "The vexmarl developers")):
        if key.encode("utf-16-le") not in data or value.encode("utf-16-le") not in data:
            fail(name, "its properties do not give %s as %r" % (key, value))


def program_ident(vexmarl):
    """This build's program names this tree's release and commit."""
    commit = ""
    if os.path.exists(os.path.join(TOP, ".git")):
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=TOP, capture_output=True,
                                text=True).stdout.strip()
    elif os.path.exists(os.path.join(TOP, "COMMIT")):
        commit = open(os.path.join(TOP, "COMMIT")).read().split()[0]
    ident(vexmarl, open(vexmarl, "rb").read(), version(), commit or "unknown")


def locks(vexmarl):
    """The pages' word on locks, held to the program: only a lock of the
    whole file meets a run's byte, and the run waits for it; and a target
    the run made and then refused leaves nothing on Linux."""
    for page in (MANUAL, os.path.join(TOP, "README.md")):
        words = " ".join(open(page, encoding="utf-8").read().split())
        if "lock of the whole file" not in words:
            fail(page, "does not say that only a lock of the whole file meets a run's")
        if "nothing is left" not in words:
            fail(page, "does not say that a target the run made and refused leaves nothing on Linux")
    work = scratch()
    target = os.path.join(work, "held.txt")
    with open(target, "w") as f:
        f.write("old text\n")
    fd = os.open(target, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    run = subprocess.Popen([vexmarl, SAMPLE, target], stdout=subprocess.PIPE)
    time.sleep(1)
    if run.poll() is not None:
        fail("a run", "went on past another program's lock of its target's whole file")
    fcntl.lockf(fd, fcntl.LOCK_UN)
    os.close(fd)
    if run.wait(timeout=15) != 0:
        fail("a run", "did not go on once the lock of the whole file was let go")
    if shutil.which("strace"):
        # The target's lock is the run's second: failed, the target, made
        # with no name, is refused, and no file is left.
        made = os.path.join(work, "made.txt")
        trace = os.path.join(work, "trace")
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=fcntl", vexmarl, SAMPLE, made],
                       capture_output=True)
        calls = [l for l in open(trace).read().splitlines() if "fcntl(" in l]
        locks_at = [k + 1 for k, l in enumerate(calls) if "F_OFD_SETLK" in l or "F_SETLK," in l]
        os.unlink(made)
        if len(locks_at) >= 2:
            refused = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e",
                                      "inject=fcntl:error=EIO:when=%d" % locks_at[1], vexmarl, SAMPLE, made],
                                     capture_output=True)
            said = refused.stdout.decode()
            if refused.returncode != 1 or "Cant open target file" not in said:
                fail("a run", "whose made target's lock failed was not refused: %r" % said)
            if os.path.exists(made) and platform.system() == "Linux":
                fail("a run", "whose made target was refused left a file, where the pages say nothing is left")
    shutil.rmtree(work)


def settings():
    """What a build says of who publishes it: the publisher's settings, or
    that it is a test build."""
    def configured(*options):
        work = scratch()
        run = subprocess.run(["cmake", "-S", TOP, "-B", work, "-DVEXMARL_TESTS=OFF"] + list(options),
                             capture_output=True)
        config = open(os.path.join(work, "CPackConfig.cmake")).read() if run.returncode == 0 else ""
        shutil.rmtree(work)
        return config
    given = configured("-DVEXMARL_MAINTAINER=Ann Publisher <ann@publisher.example>",
                       "-DVEXMARL_HOMEPAGE=https://publisher.example/vexmarl")
    for field in ('CPACK_PACKAGE_CONTACT "Ann Publisher <ann@publisher.example>"',
                  'CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://publisher.example/vexmarl"',
                  'CPACK_RPM_PACKAGE_URL "https://publisher.example/vexmarl"'):
        if field not in given:
            fail("CMakeLists.txt", "a build given the publisher's settings does not carry %s" % field)
    if "test build" in given:
        fail("CMakeLists.txt", "a build given the publisher's settings says it is a test build")
    test = configured()
    if "test build" not in test or ".invalid" not in test or "example.org" in test:
        fail("CMakeLists.txt", "a build without the publisher's settings does not say it is a test build")


def program_messages(vexmarl):
    """The program's five messages, as it prints them, with the names it was
    given put back as SOURCE and TARGET."""
    folder = scratch()
    shutil.copy(SAMPLE, os.path.join(folder, "in.gif"))
    triggers = [([], None, None),
                (["missing.gif", "out.txt"], "missing.gif", None),
                (["in.gif", "in.gif"], None, "in.gif"),
                (["/proc/self/mem", "out.txt"], None, None),
                (["in.gif", "/dev/full"], None, "/dev/full")]
    found = []
    for args, source, target in triggers:
        run = subprocess.run([os.path.abspath(vexmarl)] + args, cwd=folder, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        said = run.stdout.decode()
        if run.returncode != 1 or run.stderr:
            fail("vexmarl %s" % " ".join(args), "status %d, error stream %r" % (run.returncode, run.stderr))
        if source:
            said = said.replace(source, "SOURCE")
        if target:
            said = said.replace(target, "TARGET")
        found.append(said)
    shutil.rmtree(folder)
    return found


def check_messages(vexmarl):
    printed = program_messages(vexmarl)
    for page in ("README.md", "doc/vexmarl.1.in", "doc/README-linux.txt", "doc/README-windows.txt",
                 "doc/README-dos.txt"):
        listed = pages.messages(os.path.join(TOP, page))
        # Each page says that "Read error" alone has no line end.
        ends = [m + ("" if m == "Read error" else "\n") for m in listed]
        if ends != printed:
            fail(page, "lists the messages %r, where the program prints %r" % (listed, printed))


# The decoders of README.md's tables, each run on the cell's code as it
# stands: a shell line as typed, an expression inside a program of its
# language that reads target.txt into text and writes what it gives.
PROGRAMS = {
    "Python": ("decode.py", ["python3", "decode.py"],
               "import base64, sys\ntext = open('target.txt', 'rb').read()\nsys.stdout.buffer.write({code})\n"),
    "Perl": ("decode.pl", ["perl", "decode.pl"],
             "use MIME::Base64;\nopen(F, '<', 'target.txt'); binmode F; local $/; my $text = <F>;\n"
             "binmode STDOUT; print {code};\n"),
    "Node.js": ("decode.js", ["node", "decode.js"],
                "const text = require('fs').readFileSync('target.txt', 'latin1');\nprocess.stdout.write({code});\n"),
    "Java": ("Decode.java", ["java", "Decode.java"],
             "import java.nio.file.*; import java.util.Base64;\npublic class Decode {{\n"
             " public static void main(String[] a) throws Exception {{\n String text = Files.readString(Path.of(\"target.txt\"));\n"
             " System.out.write({code}); System.out.flush(); }} }}\n"),
    "Ruby": ("decode.rb", ["ruby", "decode.rb"],
             "require 'base64'\ntext = File.binread('target.txt')\n$stdout.binmode\n$stdout.write({code})\n"),
    ".NET": ("decode.cs", None,
             "using System; using System.IO;\nclass Decode {{ static void Main() {{\n byte[] b = {code};\n"
             " Console.OpenStandardOutput().Write(b, 0, b.Length); }} }}\n"),
}
MIME = ("import email, sys\nbody = open('target.txt', 'rb').read()\n"
        "part = email.message_from_bytes(b'Content-Type: image/gif\\r\\nContent-Transfer-Encoding: base64\\r\\n\\r\\n'"
        " + body)\nsys.stdout.buffer.write(part.get_payload(decode=True))\n")


def decode(folder, language, code):
    """Runs one decoder in the folder, on target.txt; returns its status,
    what it wrote to standard output (or copy.gif, for a shell line) and
    its error stream."""
    if language == "shell":
        run = subprocess.run(["bash", "-c", code], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120)
        copy = os.path.join(folder, "copy.gif")
        out = open(copy, "rb").read() if os.path.exists(copy) else run.stdout
        if os.path.exists(copy):
            os.remove(copy)
        return run.returncode, out, run.stderr.decode(errors="replace")
    if language == "MIME":
        name, argv, program = "mime.py", ["python3", "mime.py"], MIME
    else:
        name, argv, program = PROGRAMS[language]
        program = program.format(code=code)
    with open(os.path.join(folder, name), "w") as f:
        f.write(program)
    if argv is None:  # C#, compiled by Mono
        build = subprocess.run(["mcs", "-out:decode.exe", name], cwd=folder, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        if build.returncode != 0:
            return build.returncode, b"", build.stdout.decode(errors="replace")
        argv = ["mono", "decode.exe"]
    run = subprocess.run(argv, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return run.returncode, run.stdout, run.stderr.decode(errors="replace")


def decoders(vexmarl):
    """Each row of README.md's two tables of decoders, run as it says."""
    readme = os.path.join(TOP, "README.md")
    rows, table = [], None
    for line in pages.lines(readme):
        if line.startswith("## "):
            table = None
        if line.startswith("Checked here") or "decoder must be willing" in line:
            table = "reads"
        if line.startswith("These fail"):
            table = "fails"
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)]
        if table and len(cells) == 4 and cells[1] not in ("Decoder", "---"):
            rows.append((table, cells[1].replace("\\|", "|"), cells[2]))
    if len([r for r in rows if r[0] == "reads"]) < 10 or len([r for r in rows if r[0] == "fails"]) < 3:
        fail("README.md", "the tables of decoders were not found: %r" % rows)
    folder = scratch()
    data = bytes((k * 7 + k // 251) % 256 for k in range(5000))
    with open(os.path.join(folder, "in.bin"), "wb") as f:
        f.write(data)
    subprocess.run([os.path.abspath(vexmarl), "in.bin", "target.txt"], cwd=folder, check=True)
    if open(os.path.join(folder, "target.txt"), "rb").read() != text(data):
        fail("vexmarl", "did not write the text of the decoders' source")
    for table, cell, result in rows:
        where = "README.md: decoder %s" % cell
        codes = re.findall(r"`([^`]*)`", cell)
        language = next((name for name in list(PROGRAMS) + ["MIME"] if cell.startswith(name)
                         or (name == "MIME" and "MIME reader" in cell)), None)
        if table == "reads":
            if language is None:
                language = "shell"
            code = codes[0] if codes else ""
            status, out, err = decode(folder, language, code)
            if status != 0 or out != data:
                fail(where, "status %d, %d bytes out of %d, %s" % (status, len(out), len(data), err.strip()[:200]))
        elif cell.startswith("`base64 -d` without"):
            status, out, err = decode(folder, "shell", "base64 -d < target.txt > copy.gif")
            if status != 1 or "invalid input" not in err or not (0 < len(out) < len(data) and data.startswith(out)):
                fail(where, "status %d, %d bytes out, %r" % (status, len(out), err))
            small = data[:54]
            with open(os.path.join(folder, "small.bin"), "wb") as f:
                f.write(small)
            subprocess.run([os.path.abspath(vexmarl), "small.bin", "small.txt"], cwd=folder, check=True)
            status, out, err = decode(folder, "shell", "base64 -d < small.txt > copy.gif")
            if status != 1 or out != small:
                fail(where, "a source of 54 bytes: status %d, %d bytes out" % (status, len(out)))
        elif cell.startswith("`openssl base64 -d -A`"):
            status, out, err = decode(folder, "shell", "openssl base64 -d -A -in target.txt -out copy.gif")
            if status != 0 or out:
                fail(where, "status %d, %d bytes out" % (status, len(out)))
        elif cell.startswith("strict decoders"):
            said = re.findall(r'"([^"]*)"', result)
            strict = [("Python", "base64.b64decode(text, validate=True)"),
                      ("Java", "Base64.getDecoder().decode(text)"),
                      ("Ruby", "Base64.strict_decode64(text)")]
            named = list(codes)
            if len(said) != len(strict) or len(named) != len(strict):
                fail(where, "names %r and says %r; the check runs three strict decoders" % (named, said))
                continue
            for (language, code), message, name in zip(strict, said, named):
                if name.split("(")[0].split(".")[-1] not in code:
                    fail(where, "%s is not the decoder the check runs (%s)" % (name, code))
                status, out, err = decode(folder, language, code)
                if status == 0 or message not in err:
                    fail(where, "%s: status %d, %r" % (code, status, err.strip()[-300:]))
        else:
            fail(where, "a decoder the check does not know how to run")
    print("docs: README.md: %d decoders run, as its tables say" % len(rows))
    shutil.rmtree(folder)


def members(package):
    """The names of the files a tarball or zip holds, below its top folder
    where it has one."""
    if package.endswith(".zip"):
        names = [n for n in zipfile.ZipFile(package).namelist() if not n.endswith("/")]
    else:
        with tarfile.open(package) as t:
            names = [m.name for m in t.getmembers() if m.isfile()]
    tops = {n.split("/")[0] for n in names}
    if len(tops) == 1 and all("/" in n for n in names):
        names = [n.split("/", 1)[1] for n in names]
    return sorted(names)


def tops(package):
    """The top folders and files a tarball or zip unpacks into."""
    if package.endswith(".zip"):
        names = zipfile.ZipFile(package).namelist()
    else:
        with tarfile.open(package) as t:
            names = t.getnames()
    return sorted({n.split("/")[0] for n in names})


def unpack(package, folder):
    if package.endswith(".zip"):
        zipfile.ZipFile(package).extractall(folder)
    else:
        with tarfile.open(package) as t:
            t.extractall(folder)
    entries = os.listdir(folder)
    if len(entries) == 1 and os.path.isdir(os.path.join(folder, entries[0])):
        return os.path.join(folder, entries[0])
    return folder


def provenance(release):
    """The commit the release names, beside its packages and in its source
    archive, and what its packages say of who publishes them."""
    path = os.path.join(release, "COMMIT")
    commit = open(path).read() if os.path.exists(path) else ""
    if not re.fullmatch(r"[0-9a-f]{40}\n", commit):
        fail(release, "names no commit in COMMIT (%r)" % commit)
    sums = open(os.path.join(release, "SHA256SUMS")).read()
    if not re.search(r"(?m)^[0-9a-f]{64}  COMMIT$", sums):
        fail(release, "SHA256SUMS does not list COMMIT")
    archives = [p for p in glob.glob(os.path.join(release, "vexmarl-*.tar.gz"))
                if re.fullmatch(r"vexmarl-[0-9.]+\.tar\.gz", os.path.basename(p))]
    if len(archives) != 1:
        fail(release, "holds %d source archives, not 1" % len(archives))
    for archive in archives:
        with tarfile.open(archive) as t:
            held = [m for m in t.getmembers() if m.name.endswith("/COMMIT") and m.name.count("/") == 1]
            if not held or t.extractfile(held[0]).read().decode() != commit:
                fail(os.path.basename(archive), "does not hold the release's COMMIT at its top")
    for deb in glob.glob(os.path.join(release, "*.deb")):
        fields = {}
        for field in ("Maintainer", "Homepage", "Description"):
            run = subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True)
            fields[field] = run.stdout
        test = fields["Maintainer"].strip().endswith(".invalid>")
        if test and "test build" not in fields["Description"]:
            fail(os.path.basename(deb), "names no maintainer, and does not say it is a test build")
        if "example.org" in fields["Maintainer"] + fields["Homepage"]:
            fail(os.path.basename(deb), "gives an address made up: %r" % fields)


def packages(release):
    release_folder = release
    provenance(release)
    found = sorted(glob.glob(os.path.join(release, "*.zip")) + glob.glob(os.path.join(release, "*-linux-*.tar.gz")))
    if len(found) != 6:
        fail(release, "holds %d zips and Linux tarballs, not 6" % len(found))
    for package in found:
        name = os.path.basename(package)
        work = scratch()
        top = unpack(package, work)
        page = next((os.path.join(top, p) for p in ("README.txt", "README.TXT", "README") if
                     os.path.exists(os.path.join(top, p))), None)
        if page is None:
            fail(name, "holds no README")
            continue
        listed = sorted(pages.files(page))
        held = members(package)
        if listed != held:
            fail(name, "holds %r, where its page lists %r" % (held, listed))
        kind = "windows" if name.endswith("-win64.zip") else "dos" if name.endswith("-dos.zip") else "linux"
        want = {"windows": name[:-len("-win64.zip")] + "-windows-x86_64", "dos": "VEXMARL"}.get(
            kind, name[:-len(".tar.gz")])
        if tops(package) != [want]:
            fail(name, "unpacks into %r, not the one folder %s" % (tops(package), want))
        if kind in SYSTEMS:
            for held_name in held:
                if held_name.upper().endswith(".TXT"):
                    data = open(os.path.join(top, held_name), "rb").read()
                    widths("%s: %s" % (name, held_name), data)
                    if held_name.upper() == "MANUAL.TXT":
                        systemmanual("%s: %s" % (name, held_name), kind, data)
        first = pages.firstcommand(page)
        if first is None or first > SCREEN:
            fail(name, "its page shows no command on its first screen (the first is on line %s)" % first)
        for held_name in held:
            if held_name.upper().endswith(".TXT") or held_name in ("README",):
                data = open(os.path.join(top, held_name), "rb").read()
                crlf = name.endswith(".zip")
                if crlf != (b"\r\n" in data) or (crlf and data.replace(b"\r\n", b"").count(b"\n")):
                    fail(name, "%s has the wrong line ends for its system" % held_name)
        if name.endswith("-linux-%s.tar.gz" % platform.machine()):
            runshell(page, top, environment(top))
        # The program names its release and the release's commit.
        release = re.match(r"vexmarl-([0-9.]+)-", name).group(1)
        commit = open(os.path.join(release_folder, "COMMIT")).read().strip()
        binary = next((os.path.join(top, p) for p in ("vexmarl", "vexmarl.exe", "VEXMARL.COM")
                       if os.path.exists(os.path.join(top, p))), None)
        if binary is None:
            fail(name, "holds no program")
        else:
            data = open(binary, "rb").read()
            ident(name, data, release, commit)
            if binary.endswith(".exe"):
                properties(name, data, release, commit)
        shutil.rmtree(work)


def cmd(wine, folder):
    page = os.path.join(folder, "README.txt")
    for block in pages.blocks(page):
        lines = []
        for prompt, command, output in block:
            # A PowerShell line that only starts the program (.\vexmarl.exe
            # ...) starts it as cmd does, and runs there.
            if (prompt.startswith("PS ") and not command.startswith(".\\")) or \
                    command.startswith(("certutil", "fc ")):
                print("docs: not run under Wine: %s %s" % (prompt, command))
            else:
                lines.append((command, output))
        if not lines:
            continue
        # The block's lines in one batch file, in a fresh copy of the
        # package's files, each followed by the ERRORLEVEL it left, which
        # echo leaves as it was.
        work = scratch()
        for name in os.listdir(folder):
            if os.path.isfile(os.path.join(folder, name)):
                shutil.copy(os.path.join(folder, name), work)
        with open(os.path.join(work, "run.bat"), "w", newline="") as f:
            f.write("@echo off\r\n" + "".join("%s\r\necho @@%%ERRORLEVEL%%@@\r\n" % c for c, _ in lines))
        run = subprocess.run([wine, "cmd", "/c", "run.bat"], cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120)
        parts = re.split(r"@@(-?\d+)@@\n", run.stdout.decode(errors="replace").replace("\r\n", "\n"))
        for k, (command, output) in enumerate(lines):
            where = "README.txt: %s" % command
            if 2 * k + 1 >= len(parts):
                fail(where, "did not run (the batch stopped before it)")
                break
            printed, status = parts[2 * k], int(parts[2 * k + 1])
            shown = "".join(line + "\n" for line in output)
            if printed != shown:
                fail(where, "printed %r, where the page shows %r" % (printed, shown))
            asked = k + 1 < len(lines) and lines[k + 1][0] == "echo %ERRORLEVEL%"
            if status != 0 and not asked and not command.startswith("echo "):
                fail(where, "left ERRORLEVEL %d" % status)
        made = os.path.join(work, "sample.txt")
        if os.path.exists(made) and open(made, "rb").read() != text(open(SAMPLE, "rb").read()):
            fail(page, "sample.txt is not the sample's text")
        shutil.rmtree(work)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("pages", "packages", "cmd"):
        sys.exit(__doc__)
    if sys.argv[1] == "pages":
        screens()
        settings()
        program_ident(sys.argv[2])
        locks(sys.argv[2])
        examples(sys.argv[2])
        check_messages(sys.argv[2])
        decoders(sys.argv[2])
    elif sys.argv[1] == "packages":
        packages(sys.argv[2])
    else:
        cmd(sys.argv[2], sys.argv[3])
    if problems:
        print("docs: %d problems" % len(problems))
        sys.exit(1)
    print("docs: the pages hold (%s)" % sys.argv[1])


if __name__ == "__main__":
    main()
