#!/usr/bin/env python3
"""Runs the commands of the zip's README.txt as printed, under wine.

The zip is unpacked into C:\\Tools of the wine prefix, as README.txt's first
step says, and every command README.txt shows is run in the order shown, in
one batch file of cmd, as a user following it from the top would type them:
an indented line whose first word is a command (cd, xcopy, ren, set, type,
if, cmd, dromel, dromel-dump), with the
description beside it (three spaces or more after the command) left out, or
a line after a prompt (C:\\...> ). Each must end with status 0; the lines
shown after a prompt's command are what it must print; and what dromel's
dialogue asks is answered as README.txt answers it.

The files README.txt names as the user's own are made just before the first
command that names them: OTHER.DAT, a copy of the folder's DROMEL.DAT, and
ANSWERS.TXT, the dialogue's two answers.

Usage: zip_readme_test.py ZIP  (with WINEPREFIX set, as scripts/windows.sh
sets it)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

COMMANDS = {"cd", "xcopy", "ren", "set", "type", "if", "cmd", "dromel", "dromel-dump"}
PROMPT = re.compile(r"^[A-Z]:\\[^>]*> (.*)$")
STAND_INS = {"OTHER.DAT": "copy DROMEL.DAT OTHER.DAT > NUL",
             "ANSWERS.TXT": 'cmd /c "echo LIST.TXT& echo A" > ANSWERS.TXT'}
# The dialogue's answers, as README.txt gives them.
ANSWERS = b"LIST.TXT\r\nA\r\n"


def fail(message):
    print(f"zip_readme_test: {message}", file=sys.stderr)
    sys.exit(1)


def commands_of(readme):
    """Each command of README.txt as (line number, command, lines it must print or None)."""
    found = []
    lines = readme.split("\n")
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if not line.startswith("  "):
            continue
        text = line.strip()
        prompt = PROMPT.match(text)
        if prompt:
            command = prompt.group(1)
            shown = []
            while number < len(lines) and lines[number].startswith("  ") and not PROMPT.match(lines[number].strip()):
                shown.append(lines[number].strip())
                number += 1
            found.append((number - len(shown), command, shown))
        elif text.split(" ", 1)[0] in COMMANDS:
            found.append((number, re.split(r"\s{3,}", text, maxsplit=1)[0], None))
    return found


def main():
    zip_path = sys.argv[1]
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        fail("WINEPREFIX is not set")
    wine = shutil.which("wine64") or shutil.which("wine") or "/usr/lib/wine/wine64"
    os.environ["WINEDEBUG"] = "-all"

    with zipfile.ZipFile(zip_path) as archive:
        top = archive.namelist()[0].split("/")[0]
        readme = archive.read(f"{top}/README.txt").decode("utf-8").replace("\r\n", "\n")
        drive_c = os.path.join(prefix, "drive_c")
        tools = os.path.join(drive_c, "Tools")
        shutil.rmtree(tools, ignore_errors=True)
        archive.extractall(tools)
    if "@VERSION@" in readme:
        fail("README.txt still says @VERSION@")

    # The user's Documents folder of the prefix, which must lie in the build
    # folder (scripts/windows.sh makes the prefix so).
    users = os.path.join(drive_c, "users")
    documents = [os.path.join(users, user, "Documents") for user in os.listdir(users)
                 if os.path.islink(os.path.join(users, user, "Documents"))]
    if len(documents) != 1:
        fail(f"no one Documents folder in {users}")
    home = os.path.realpath(documents[0])
    if not home.startswith(os.path.realpath(os.path.join(prefix, "..")) + os.sep):
        fail(f"the prefix's Documents is {home}, outside the build folder")

    commands = commands_of(readme)
    if not commands:
        fail("README.txt shows no command")
    work = tempfile.mkdtemp(dir=drive_c, prefix="readme-")
    try:
        batch = ["@echo off"]
        made = set()
        for index, (number, command, _) in enumerate(commands):
            for name, making in STAND_INS.items():
                if name in command and name not in made:
                    batch.append(making)
                    made.add(name)
            batch += ["cmd /c exit 0", f"echo ##{index} start", command, f"echo ##{index} status %ERRORLEVEL%"]
        script = os.path.join(work, "readme.bat")
        with open(script, "w", newline="\r\n") as out:
            out.write("\n".join(batch) + "\n")
        shutil.rmtree(os.path.join(home, "dromel-try"), ignore_errors=True)
        windows_script = "C:\\" + os.path.relpath(script, drive_c).replace("/", "\\")
        result = subprocess.run([wine, "cmd", "/c", windows_script], input=ANSWERS, capture_output=True,
                                timeout=600, cwd=work)
        output = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

        failures = []
        for index, (number, command, shown) in enumerate(commands):
            match = re.search(rf"##{index} start\n(.*?)##{index} status (\S+)\n", output, re.S)
            if not match:
                failures.append(f"README.txt:{number}: {command}: did not run")
                continue
            printed, status = match.group(1), match.group(2)
            if status != "0":
                failures.append(f"README.txt:{number}: {command}: status {status}\n{printed}")
            if shown is not None and printed.split("\n")[:-1] != shown:
                failures.append(f"README.txt:{number}: {command}: printed\n{printed}where README.txt shows\n"
                                + "\n".join(shown))
        if failures:
            fail("\n".join(failures) + "\n-- stderr:\n" + result.stderr.decode("utf-8", "replace"))
        print(f"zip_readme_test: the {len(commands)} commands of README.txt ran as printed")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(os.path.join(home, "dromel-try"), ignore_errors=True)
        shutil.rmtree(os.path.join(drive_c, "Tools"), ignore_errors=True)


if __name__ == "__main__":
    main()
