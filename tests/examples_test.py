#!/usr/bin/env python3
"""Runs the examples of the README and the manual pages as printed.

An example is a shell session: in README.md a ```console block, in a manual
page an .EX block whose first line starts with "$ ". Lines starting with "$ "
are commands (a here-document runs on to its end word); the lines after a
command, up to the next one, are what it prints, standard output and standard
error together as a terminal shows them. Each example runs in a fresh copy of
examples/, its commands one after another in bash, with the built dromel and
dromel-dump first on PATH, and must print exactly what is shown (a carriage
return before a line feed aside: CSV rows end in CR LF, which a terminal
shows as a line end).

Usage: examples_test.py SOURCE_DIR BIN_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def readme_examples(text):
    """The ```console blocks of a Markdown text, each as (first line number, lines)."""
    examples, lines, start, indent = [], None, 0, ""
    for number, line in enumerate(text.split("\n"), 1):
        if lines is None and line.strip() == "```console":
            # A block in a list item is indented as the item is.
            lines, start, indent = [], number + 1, line[:line.index("`")]
        elif lines is not None and line.strip() == "```":
            examples.append((start, lines))
            lines = None
        elif lines is not None:
            lines.append(line[len(indent):] if line.startswith(indent) else line)
    if lines is not None:
        raise SystemExit(f"README.md:{start}: ```console block without its end")
    return examples


# The roff escapes the manual pages' examples use, as they are shown.
ROFF_ESCAPES = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(rs", "\\"), ("\\&", ""),
                ("\\e", "\\")]


def unescape_roff(line):
    out, i = [], 0
    while i < len(line):
        for escape, shown in ROFF_ESCAPES:
            if line.startswith(escape, i):
                out.append(shown)
                i += len(escape)
                break
        else:
            if line[i] == "\\":
                raise ValueError(f"an escape this test does not know: {line[i:i + 3]!r}")
            out.append(line[i])
            i += 1
    return "".join(out)


def man_examples(text, name):
    """The .EX blocks of a manual page that are sessions."""
    examples, lines, start = [], None, 0
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith(".EX"):
            lines, start = [], number + 1
        elif line.startswith(".EE"):
            if lines and lines[0].startswith("$ "):
                examples.append((start, lines))
            lines = None
        elif lines is not None:
            try:
                lines.append(unescape_roff(line))
            except ValueError as error:
                raise SystemExit(f"{name}:{number}: {error}")
    return examples


def session(lines, where):
    """The commands of a session, each with the lines it prints."""
    steps, i = [], 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise SystemExit(f"{where}: output before the first command: {lines[i]!r}")
        command = lines[i][2:]
        i += 1
        heredoc = re.search(r"<<-?\s*'?([A-Za-z_]+)'?", command)
        if heredoc:
            while i < len(lines) and lines[i] != heredoc.group(1):
                command += "\n" + lines[i]
                i += 1
            if i == len(lines):
                raise SystemExit(f"{where}: here-document without its end {heredoc.group(1)}")
            command += "\n" + lines[i]
            i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        steps.append((command, shown))
    return steps


def run(source, where, lines, env):
    scratch = tempfile.mkdtemp(prefix="dromel-examples-")
    try:
        folder = os.path.join(scratch, "examples")
        shutil.copytree(os.path.join(source, "examples"), folder)
        for command, shown in session(lines, where):
            done = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60)
            printed = done.stdout.decode("utf-8", "backslashreplace").replace("\r\n", "\n")
            expected = "".join(line + "\n" for line in shown)
            if printed != expected:
                print(f"{where}: $ {command}\n--- shown:\n{expected}--- printed "
                      f"(status {done.returncode}):\n{printed}---")
                return False
        return True
    finally:
        shutil.rmtree(scratch)


def main():
    source, bin_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
    env = {name: value for name, value in env.items() if not name.startswith("DROMEL_")}
    examples = []
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        examples += [("README.md", start, lines) for start, lines in readme_examples(f.read())]
    for page in ("dromel.1", "dromel-dump.1"):
        with open(os.path.join(source, "man", page), encoding="utf-8") as f:
            examples += [(f"man/{page}", start, lines) for start, lines in man_examples(f.read(), page)]
    failed = 0
    for name, start, lines in examples:
        if not run(source, f"{name}:{start}", lines, env):
            failed += 1
    print(f"{len(examples) - failed} of {len(examples)} examples print what is shown")
    return 1 if failed or not examples else 0


if __name__ == "__main__":
    sys.exit(main())
