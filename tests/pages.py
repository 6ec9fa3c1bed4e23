"""What the user's pages show, read back from them for the checks.

The pages are README.md, the manual page (doc/vexmarl.1.in) and the
READMEs of the tarballs and zips (doc/README-*.txt). The checks run the
command lines they show, compare the messages they list with the
program's, and the files they list with what a package holds.
"""
import re

# A prompt a page shows before a command line: a POSIX shell's, cmd's or
# DOS's ("C:\VEXMARL>"), or PowerShell's ("PS C:\vexmarl>").
PROMPT = re.compile(r"^(\$|[A-Z]:\\[^>\s]*>|PS [A-Z]:\\[^>\s]*>) (.*)$")


def lines(path):
    """The page's lines, as a reader sees them: a manual page's escapes
    undone, a Markdown table's escaped bars too."""
    text = open(path, encoding="utf-8").read().replace("\r\n", "\n")
    if path.endswith((".1", ".1.in")):
        text = text.replace("\\-", "-").replace("\\e", "\\")
    return text.split("\n")


def blocks(path):
    """The examples, each a list of (prompt, command, output lines) that
    stand together: a manual page's .EX blocks, and elsewhere each run of
    lines indented by four spaces that starts with a prompt."""
    found = []
    if path.endswith((".1", ".1.in")):
        inside = None
        for line in lines(path):
            if line == ".EX":
                inside = []
            elif line == ".EE":
                found.append(inside)
                inside = None
            elif inside is not None:
                inside.append(line)
    else:
        current = None
        for line in lines(path):
            if line.startswith("    "):
                if current is None:
                    current = []
                current.append(line[4:])
            else:
                if current:
                    found.append(current)
                current = None
        if current:
            found.append(current)
    examples = []
    for block in found:
        if not block or not PROMPT.match(block[0]):
            continue
        example = []
        for line in block:
            prompt = PROMPT.match(line)
            if prompt:
                example.append((prompt.group(1), prompt.group(2), []))
            else:
                example[-1][2].append(line)
        examples.append(example)
    return examples


def section(path, heading):
    """The lines of a text page's section whose heading starts with
    HEADING (a line underlined with dashes), up to the next one."""
    page = lines(path)
    out = None
    for k, line in enumerate(page):
        underlined = k + 1 < len(page) and page[k + 1].startswith("---")
        if underlined and out is not None:
            break
        if out is not None and not line.startswith("---"):
            out.append(line)
        if underlined and line.startswith(heading):
            out = []
    return out or []


def messages(path):
    """The messages a page lists, with SOURCE and TARGET where the name
    typed goes."""
    page = lines(path)
    if path.endswith(".md"):
        table = False
        found = []
        for line in page:
            if line.startswith("## "):
                table = line.startswith("## Messages")
            cells = line.split("|")
            if table and len(cells) > 3 and cells[2].strip().startswith("`"):
                found.append(re.search(r"`([^`]*)`", cells[2]).group(1))
        return found
    if path.endswith((".1", ".1.in")):
        found, inside, tagged = [], False, False
        for line in page:
            if line.startswith(".SH"):
                inside = line == ".SH DIAGNOSTICS"
            elif inside and line == ".TP":
                tagged = True
            elif inside and tagged:
                tagged = False
                if line.startswith(".B "):
                    found.append(line[3:])
                elif line.startswith(".BI "):
                    parts = re.findall(r'"([^"]*)"|(\S+)', line[4:])
                    parts = [a or b for a, b in parts]
                    found.append("".join(part if k % 2 == 0 else part.upper() for k, part in enumerate(parts)))
        return found
    body = section(path, "Messages")
    return [line for k, line in enumerate(body)
            if line and not line.startswith(" ") and k + 1 < len(body) and body[k + 1].startswith("    ")]


def files(path):
    """The files a package's page says it holds, from its Files section."""
    return [re.match(r"    (\S+)", line).group(1) for line in section(path, "Files")
            if re.match(r"    \S", line)]


def firstcommand(path):
    """The line of the page where its first command stands (1 for the first
    line), or None."""
    for k, line in enumerate(lines(path)):
        if line.startswith("    ") and PROMPT.match(line[4:]):
            return k + 1
    return None
