#!/usr/bin/env python3
"""The --help of each tool and its manual page name the same options and the
same exit statuses: every option of the page's SYNOPSIS and OPTIONS is in
the usage or an option's line of --help, and the other way round; every status of the
page's EXIT STATUS is in the exit statuses of --help, and no other.

Usage: help_agrees_test.py SOURCE_DIR BIN_DIR TOOL...
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*|--)(?![\w-])")


def roff_text(line):
    """A roff line as the page shows its words."""
    line = re.sub(r"^\.[A-Z]+\s*", "", line)
    for escape, shown in (("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\"), ("\\&", ""),
                          ("\\fB", ""), ("\\fI", ""), ("\\fR", ""), ("\\fP", ""), ('"', "")):
        line = line.replace(escape, shown)
    return line


def sections(page):
    """The page's sections by name, each as its lines."""
    found, name = {}, None
    for line in page.split("\n"):
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def page_options(parts):
    options = set()
    for part in ("SYNOPSIS", "OPTIONS"):
        lines = parts.get(part, [])
        for i, line in enumerate(lines):
            # An option's own entry: the line after .TP, and the synopsis.
            if part == "SYNOPSIS" or (i > 0 and lines[i - 1].startswith(".TP")):
                options |= set(OPTION.findall(roff_text(line)))
    return options


def page_statuses(parts):
    lines = parts["EXIT STATUS"]
    statuses = set()
    for i, line in enumerate(lines):
        if i > 0 and lines[i - 1].startswith(".TP"):
            statuses.add(roff_text(line).replace(" ", ""))
    return statuses


def help_options(text):
    """The options of --help's usage lines and of the lines that open with one."""
    usage, text = text.split("\n\n", 1)
    options = set(OPTION.findall(usage))
    for line in text.split("\n"):
        entry = re.match(r"\s+(--?[\w-]*)(?:,\s+(--[\w-]+))?(?:\s|$)", line)
        if entry:
            options |= {option for option in entry.groups() if option}
    return options


def help_statuses(text):
    """The statuses --help lists after "Exit status:", each a number (or
    128+N) opening a line or following a comma."""
    tail = text[text.index("Exit status:") + len("Exit status:"):]
    return set(re.findall(r"(?:^|\n|,|:)\s*(128\+N|\d+)\s", tail))


def main():
    source, bin_dir, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = []
    for tool in tools:
        with open(os.path.join(source, "man", tool + ".1"), encoding="utf-8") as f:
            parts = sections(f.read())
        shown = subprocess.run([os.path.join(bin_dir, tool), "--help"], stdout=subprocess.PIPE,
                               check=True).stdout.decode()
        in_page, in_help = page_options(parts), help_options(shown)
        if in_page != in_help:
            failures.append(f"{tool}: options only in the manual page: {sorted(in_page - in_help)}, "
                            f"only in --help: {sorted(in_help - in_page)}")
        in_page, in_help = page_statuses(parts), help_statuses(shown)
        if in_page != in_help:
            failures.append(f"{tool}: statuses only in the manual page: {sorted(in_page - in_help)}, "
                            f"only in --help: {sorted(in_help - in_page)}")
    for failure in failures:
        print(failure)
    if not failures:
        print("--help and the manual page agree: " + ", ".join(tools))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
