#!/usr/bin/env python3
"""The Windows tools under wine, end to end.

Differential: the Linux tools and `wine dromel.exe` / `wine dromel-dump.exe`
run on the same inputs (the README's example, tables of lists, dialogue and
command-line cases, a few hundred random lists and old data files) must leave
the same DROMEL.DAT bytes, exit with the same status, and write the same
standard output and standard error but for the console's CR LF: on Windows
each line feed is written as CR LF. dromel-dump --csv rows end in CR LF on
both systems and are compared as they are.

Then what only Windows has: six runs appending at once, also through a
second drive letter and a linked DROMEL.DAT, a data file held open by another
program for good or for moments, a read-only data file, a data file named in
another case, leftovers of killed runs, a list named outside ASCII, NUL as a
list, and list names with wildcards.

Usage: end_to_end_test.py --wine WINE --windows DIR --hold HOLD_EXE
                          --linux DIR --examples DIR [--random N]
"""

import argparse
import concurrent.futures
import os
import pty
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import traceback
import tty

RECORD = 54


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--windows", required=True, help="folder of dromel.exe and dromel-dump.exe")
    parser.add_argument("--hold", required=True, help="hold_file.exe")
    parser.add_argument("--linux", required=True, help="folder of the Linux dromel and dromel-dump")
    parser.add_argument("--examples", required=True)
    parser.add_argument("--manuals", required=True, help="folder of the zip's dromel.txt and dromel-dump.txt")
    parser.add_argument("--random", type=int, default=300, help="random cases")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--only", default="", help="run only the checks whose names hold this text")
    return parser.parse_args()


ARGS = parse_arguments()
# Wine's own notes on standard error would mix with the tools'.
os.environ["WINEDEBUG"] = "-all"


class Result:
    def __init__(self, completed, folder):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        data = data_file_in(folder)
        if data and os.path.isdir(os.path.join(folder, data)):
            self.data = "a folder"
        elif data and os.path.exists(os.path.join(folder, data)):
            self.data = open(os.path.join(folder, data), "rb").read()
        else:
            self.data = None
        self.names = sorted(os.listdir(folder))


def data_file_in(folder):
    """The data file's name as it stands on disk, whatever its case."""
    for name in os.listdir(folder):
        if name.upper() == "DROMEL.DAT":
            return name
    return None


def tool(system, name):
    if system == "linux":
        return [os.path.join(ARGS.linux, name)]
    return [ARGS.wine, os.path.join(ARGS.windows, name + ".exe")]


# Wine, rarely (about one start in a thousand here), ends a program with
# status 1 before it has run at all: nothing written, nothing touched. Such a
# start is tried once more, and counted in the summary.
wine_restarts = []


def run(system, name, folder, args=(), stdin=b"", timeout=120):
    command = tool(system, name) + list(args)
    completed = subprocess.run(command, cwd=folder, input=stdin, capture_output=True, timeout=timeout)
    if system == "windows" and completed.returncode == 1 and not completed.stdout and not completed.stderr:
        wine_restarts.append(" ".join(command))
        completed = subprocess.run(command, cwd=folder, input=stdin, capture_output=True, timeout=timeout)
    return Result(completed, folder)


def dos(text):
    return text.replace(b"\n", b"\r\n")


def make_folder(files):
    folder = tempfile.mkdtemp(prefix="dromel-win-")
    for name, data in files.items():
        path = os.path.join(folder, name)
        if data is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
    return folder


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def show(data, limit=400):
    return repr(data if data is None or len(data) <= limit else data[:limit] + b"...")


# The console's OEM code page under wine here, which dromel-dump shows text
# in by default on Windows; on Linux it is asked for.
WINE_OEM_CODE_PAGE = "437"


def compare(case, name, files, args=(), stdin=b"", csv=False):
    """Runs one tool on both systems in copies of the same folder and compares."""
    linux_folder, windows_folder = make_folder(files), make_folder(files)
    linux_args = list(args)
    if name == "dromel-dump" and not any(arg.startswith("--code-page") for arg in args):
        linux_args = ["--code-page", WINE_OEM_CODE_PAGE] + linux_args
    try:
        linux = run("linux", name, linux_folder, linux_args, stdin)
        windows = run("windows", name, windows_folder, args, stdin)
        expect(linux.status == windows.status,
               f"{case}: status {windows.status} on Windows, {linux.status} on Linux; "
               f"stderr {show(windows.err)} / {show(linux.err)}; stdout {show(windows.out, 100)}")
        # The help names the screen as each system's users know it.
        linux_out = linux.out.replace(b"terminal", b"console") if "--help" in args else linux.out
        expected_out = linux_out if csv else dos(linux_out)
        expect(windows.out == expected_out,
               f"{case}: stdout differs:\n  windows {show(windows.out)}\n  linux   {show(expected_out)}")
        expect(windows.err == dos(linux.err),
               f"{case}: stderr differs:\n  windows {show(windows.err)}\n  linux   {show(dos(linux.err))}")
        expect(windows.data == linux.data,
               f"{case}: DROMEL.DAT differs: {show(windows.data)} / {show(linux.data)}")
        expect(windows.names == linux.names, f"{case}: files left {windows.names} / {linux.names}")
        return linux
    finally:
        shutil.rmtree(linux_folder, ignore_errors=True)
        shutil.rmtree(windows_folder, ignore_errors=True)


def first_key(data):
    """The key of the file's first record when it is plain ASCII, which both systems pass alike."""
    key = data[:13].split(b"\0", 1)[0] if len(data) >= RECORD else b"K"
    return key.decode() if key and all(0x21 <= c < 0x7F for c in key) else "K"


def compare_dump(case, data, extra_args=()):
    files = {"DROMEL.DAT": data, "OTHER.DAT": data}
    key = first_key(data)
    for args in ([], ["--csv"], ["--check"], ["OTHER.DAT"], ["--check", "OTHER.DAT"], ["--list"],
                 ["--key", key], ["--key", key, "--csv", "--key", "Z"]):
        compare(f"{case}: dromel-dump {' '.join(args)}", "dromel-dump", files, list(extra_args) + args,
                csv="--csv" in args)
    compare_list_round_trip(case, data)


def test_letters_of_a_dos_code_page():
    """A data file of DOS letters shows them in the console's OEM code page, and a key typed
    on the command line, which arrives as UTF-16, finds the record DOS stored."""
    data = record(b"M\x9aLLER", b"T1", b"1500.00", b"M\x81nze") + record(b"Z", b"T1", b"1000.00", b"")
    files = {"DROMEL.DAT": data}
    shown = compare("DOS letters", "dromel-dump", files, ["--key", "M\u00dcLLER"])
    expect(shown.out == "record  key     tag    value  label\n     1  M\u00dcLLER  T1   1500.00  M\u00fcnze\n"
           .encode(), f"DOS letters: shown as {show(shown.out)}")
    compare("DOS letters, CSV", "dromel-dump", files, ["--csv"], csv=True)
    compare("DOS letters as UTF-8", "dromel-dump", files, ["--code-page", "65001"])
    compare("DOS letters, no such key", "dromel-dump", files, ["--key", "M\u00d6LLER"])


def compare_list_round_trip(case, data):
    """dromel-dump.exe --list, its CR LF lines and all, converted back by dromel.exe -n in an
    empty folder, makes what the Linux tools make of the Linux list."""
    made = {}
    for system in ("linux", "windows"):
        folder, empty = make_folder({"DROMEL.DAT": data}), make_folder({})
        try:
            listed = run(system, "dromel-dump", folder, ["--list"])
            with open(os.path.join(empty, "LIST.TXT"), "wb") as f:
                f.write(listed.out)
            made[system] = run(system, "dromel", empty, ["-nq", "LIST.TXT"])
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(empty, ignore_errors=True)
    expect(made["windows"].status == made["linux"].status == 0,
           f"{case}: the list converted back: status {made['windows'].status} on Windows, "
           f"{made['linux'].status} on Linux")
    expect(made["windows"].data == made["linux"].data,
           f"{case}: the list converted back differs: {show(made['windows'].data)} / {show(made['linux'].data)}")


def compare_run(case, files, stdin=b"", args=()):
    """A dromel run on both systems, then the dump of what it left."""
    linux = compare(case, "dromel", files, args, stdin)
    if isinstance(linux.data, bytes):
        compare_dump(case, linux.data)


# --- the inputs ---------------------------------------------------------

def record(key, tag, value, label):
    def field(text, width):
        text = text.encode() if isinstance(text, str) else text
        return text[:width - 1].ljust(width, b"\0")
    return field(key, 13) + field(tag, 5) + field(value, 10) + field(label, 26)


OLD_FILE = b"".join([
    record("BRG-6204", "STK1", " 500.00", "Deep groove ball 20x47 "),
    record("K1", "T1", "3500.00", "old"),
    record("K9", "T9", "1000.00", "kept"),
])

LISTS = [
    b"",
    b"K1 T1 First label (note)\n 14.075 7.040\n",
    b"K1 T1 L\n 3.5 3.5'3.5\n",
    b"K1 T1 older\n 3.5\nK1 T2 newer\n 3.5\n",
    b"K1 T1 L\n 3.5 7\nK1 9999 gone\n 3.5\n",
    b"K1 9999 dropped\n 1 2 3\n",
    b"K1 T1 L\n 14.075 7.040 3.5\n 14.075  7.040\n 14.075'7.040\n 7.040 abc 3.5\n  14.075\n .5\n",
    b"K1 T1 L\n\t14.075\t7.040\n 0 0x10 1296.55 432.1234 10368.115\n",
    b" 3.5\nK1 T1 L\n 1\n",
    b"K1 T1 Label one\n 1\nK2\n 2\nK3 T3\n 3\n",
    b"K1 T1 Label (x)\r\n 3.5 7\r\n",
    b"K1 T1 Label (x)\n 3.5 7",
    b"K1 T1 Label (x)\r\n 3.5 7\r\n\x1aK2 T2 after the end\r\n 9\r\n",
    b"K1 T1 Label (x)\n 3.5 7\x1a 9\n",
    b"K1 T1 La\rbel (x)\r\r\n\r 3.\r5 7\r",
    b"K1 T1 Label (x)\n 3.5 7\0 9\n",
    b"KEYTOOLONG123 T1 L\n 1 2\nK2 TAGXX L\n 3\nK3 T3 fine\n 4 999999.995 999999.99\n",
    b"* comment\n; another\n-also\nK1 T1 " + b"x" * 100 + b"\n " + b" ".join(b"%d" % n for n in range(300)) + b"\n",
    b"k1 t1 lower\nK1 T1 upper\n 1 2\n\xe9t\xe9 T1 bytes\n 3\n",
    b"K1 T1 L\n 1e39 -5 +7 1e-3 nan inf\n",
]


def table_cases():
    cases = []
    for number, list_text in enumerate(LISTS):
        for mode in (b"a", b"n"):
            for old in (None, OLD_FILE, OLD_FILE + b"xy"):
                files = {"LIST.TXT": list_text}
                if old is not None:
                    files["DROMEL.DAT"] = old
                cases.append((f"list {number}, mode {mode.decode()}, old {0 if old is None else len(old)}",
                              files, b"LIST.TXT\n" + mode + b"\n", ()))
    return cases


def dialogue_cases():
    with open(os.path.join(ARGS.examples, "LIST.TXT"), "rb") as f:
        example = f.read()
    listed = {"LIST.TXT": example}
    return [
        ("README example, new", listed, b"LIST.TXT\nN\n", ()),
        ("README example, append to its file", dict(listed, **{"DROMEL.DAT": OLD_FILE}), b"LIST.TXT\na\n", ()),
        ("answers in any layout", listed, b"  \n\n LIST.TXT   \n\n\t n  \n", ()),
        ("answers saved by Notepad", listed, b"\xef\xbb\xbfLIST.TXT\r\nN\r\n", ()),
        ("wrong mode answer", dict(listed, **{"DROMEL.DAT": OLD_FILE}), b"LIST.TXT\nx\n", ()),
        ("end of input before the name", listed, b"", ()),
        ("end of input before the mode", listed, b"LIST.TXT\n", ()),
        ("missing list", {"DROMEL.DAT": OLD_FILE}, b"MISSING.TXT\nn\n", ()),
        ("list in a missing folder", {}, b"NO/LIST.TXT\na\n", ()),
        ("list is a folder", {"SUB": None}, b"SUB\na\n", ()),
        ("list is the data file", {"DROMEL.DAT": OLD_FILE}, b"DROMEL.DAT\na\n", ()),
        ("command line, new", listed, b"", ("-n", "LIST.TXT")),
        ("command line, two lists", dict(listed, **{"TWO.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE}), b"",
         ("--append", "LIST.TXT", "TWO.TXT")),
        ("command line, quiet", listed, b"", ("-nq", "LIST.TXT")),
        ("command line, standard input", {}, LISTS[2], ("-a", "-")),
        ("command line, a missing list", listed, b"", ("-a", "LIST.TXT", "MISSING.TXT")),
        ("--help", {}, b"", ("--help",)),
        ("--version", {}, b"", ("--version",)),
        ("unknown option", {}, b"", ("-x",)),
        ("no mode", listed, b"", ("LIST.TXT",)),
        ("data file is a folder", dict(listed, **{"DROMEL.DAT": None}), b"", ("-a", "LIST.TXT")),
        ("data file is a folder, dialogue", dict(listed, **{"DROMEL.DAT": None}), b"LIST.TXT\nn\n", ()),
    ]


def random_list(rng):
    keys = ["K%d" % n for n in range(rng.randint(1, 12))] + ["KEY-ABCDEFGHI", "A", "z9"]
    lines = []
    for _ in range(rng.randint(0, 40)):
        kind = rng.random()
        if kind < 0.3:
            key = rng.choice(keys)
            tag = rng.choice(["T1", "STK2", "9999", "TOOLONG", ""])
            label = "".join(rng.choice("abc XYZ-019(") for _ in range(rng.randint(0, 35)))
            lines.append(" ".join(part for part in (key, tag, label) if part))
        elif kind < 0.85:
            numbers = []
            for _ in range(rng.randint(0, 12)):
                numbers.append(rng.choice([
                    "%d" % rng.randint(0, 2000),
                    "%.3f" % rng.uniform(0, 1000),
                    "%.4f" % rng.uniform(0, 999999),
                    rng.choice(["0", ".5", "1e3", "999999.995", "abc", "7.040", "14.075"]),
                ]))
            separators = [rng.choice([" ", "'", "  "]) for _ in numbers]
            lines.append(rng.choice([" ", "\t"]) + "".join(n + s for n, s in zip(numbers, separators)).rstrip())
        else:
            lines.append(rng.choice(["* comment", ";", "-", ""]))
    ending = rng.choice(["\n", "\r\n"])
    text = ending.join(lines) + rng.choice([ending, "", ending + "\x1a"])
    return text.encode("latin-1")


def random_old_file(rng):
    if rng.random() < 0.3:
        return None
    records = []
    for _ in range(rng.randint(0, 60)):
        if rng.random() < 0.1:
            records.append(bytes(rng.randrange(256) for _ in range(RECORD)))
        else:
            records.append(record("K%d" % rng.randint(0, 12), rng.choice(["T1", "9999", "X"]),
                                  "%7.2f" % rng.uniform(0, 99999), rng.choice(["old", "", "label " * 3])))
    rng.shuffle(records)
    return b"".join(records) + bytes(rng.randrange(256) for _ in range(rng.choice([0, 0, 0, 7, 53])))


def random_cases():
    rng = random.Random(ARGS.seed)
    cases = []
    for number in range(ARGS.random):
        files = {"LIST.TXT": random_list(rng)}
        old = random_old_file(rng)
        if old is not None:
            files["DROMEL.DAT"] = old
        mode = rng.choice(["a", "n"])
        if rng.random() < 0.5:
            cases.append((f"random {number}", files, f"LIST.TXT\n{mode}\n".encode(), ()))
        else:
            cases.append((f"random {number}", files, b"", ("-" + mode, "LIST.TXT")))
    return cases


def random_dump_cases():
    rng = random.Random(ARGS.seed + 1)
    cases = []
    for number in range(max(ARGS.random // 5, 1)):
        data = random_old_file(rng) or b""
        cases.append((f"random dump {number}", data))
    return cases


# --- what only Windows has ----------------------------------------------

def hold(folder, name, sharing):
    """Starts hold_file.exe on `name`; it holds it until its stdin closes."""
    err = b""
    for start in range(2):
        holder = subprocess.Popen([ARGS.wine, ARGS.hold, name, sharing], cwd=folder, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = holder.stdout.readline()
        if line:
            break
        # A start that wine failed, as `run` allows for, says nothing at all.
        err = holder.stderr.read()
        if holder.wait() != 1 or err:
            break
        wine_restarts.append(f"hold_file {name} {sharing}")
    if line.strip() != b"held":
        holder.kill()
        raise Failure(f"hold_file could not hold {name}: {line + err + holder.stderr.read()!r}")
    return holder


def release(holder):
    holder.stdin.close()
    holder.wait(timeout=30)


def test_six_concurrent_appends():
    lists = {f"LIST{n}.TXT": (f"RUN{n} T{n} run {n}\n" + "".join(
        f" {value}.{n}\n" for value in range(1000, 2000))).encode() for n in range(6)}
    folder = make_folder(lists)
    try:
        # All six start before any is given its answers, so that they meet.
        runs = []
        for n in range(6):
            args, stdin = (["-a", f"LIST{n}.TXT"], b"") if n % 2 else ([], f"LIST{n}.TXT\na\n".encode())
            runs.append((subprocess.Popen(tool("windows", "dromel") + args, cwd=folder, stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), stdin))
        for process, stdin in runs:
            process.stdin.write(stdin)
            process.stdin.close()
        statuses = [process.wait(timeout=300) for process, _ in runs]
        expect(statuses == [0] * 6, f"six appends: statuses {statuses}")
        data = open(os.path.join(folder, "DROMEL.DAT"), "rb").read()
        expect(len(data) == 6 * 1000 * RECORD, f"six appends: {len(data) // RECORD} records, not 6000")
        check = run("linux", "dromel-dump", folder, ["--check"])
        expect(check.status == 0, f"six appends: the file is not as a run leaves it: {check.out!r}")
        expect(sorted(os.listdir(folder)) == sorted(list(lists) + ["DROMEL.DAT"]),
               f"six appends: left {os.listdir(folder)}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_data_file_held_by_another_program():
    # Held sharing nothing: not even read. Held sharing reading alone, or
    # everything as a reader such as dromel-dump does: read, but not
    # replaced. Either way the old file stays and the run says why.
    for sharing in ("none", "read", "all"):
        folder = make_folder({"LIST.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE})
        try:
            holder = hold(folder, "DROMEL.DAT", sharing)
            try:
                result = run("windows", "dromel", folder, ["-a", "LIST.TXT"])
            finally:
                release(holder)
            expect(result.status == 1, f"held ({sharing}): status {result.status}, stderr {result.err!r}")
            expect(b"DROMEL.DAT" in result.err and b"in use by another program" in result.err,
                   f"held ({sharing}): message {result.err!r}")
            expect(result.data == OLD_FILE, f"held ({sharing}): the data file changed")
            expect(result.names == ["DROMEL.DAT", "LIST.TXT"], f"held ({sharing}): left {result.names}")
            # Once let go, the same run goes through.
            again = run("windows", "dromel", folder, ["-a", "LIST.TXT"])
            expect(again.status == 0, f"held ({sharing}), then let go: status {again.status} {again.err!r}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def test_append_by_another_program_during_a_run():
    # A run holds DROMEL.DAT without letting others write to it from when
    # it reads it to its commit: an append as cmd's >> makes it is refused,
    # and the run's new file holds what it read and its list's records.
    folder = make_folder({"DROMEL.DAT": OLD_FILE})
    reference = make_folder({"DROMEL.DAT": OLD_FILE, "LIST.TXT": LISTS[1]})
    try:
        expect(run("linux", "dromel", reference, ["-aq", "LIST.TXT"]).status == 0, "append: the reference run")
        process = subprocess.Popen(tool("windows", "dromel") + ["-aq", "-"], cwd=folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Held on its list, the run has read DROMEL.DAT once another
            # program may no longer open it to append.
            for _ in range(3000):
                probe = subprocess.run([ARGS.wine, ARGS.hold, "DROMEL.DAT", "probe"], cwd=folder,
                                       capture_output=True, timeout=60)
                if probe.stdout.startswith(b"refused"):
                    break
                if process.poll() is not None:
                    raise Failure(f"append: the run ended early: {process.stderr.read()!r}")
            expect(probe.stdout.startswith(b"refused"), f"append: never refused: {probe.stdout!r}")
            appended = subprocess.run([ARGS.wine, ARGS.hold, "DROMEL.DAT", "append"], cwd=folder,
                                      capture_output=True, timeout=60)
            expect(appended.stdout.startswith(b"refused 32"),
                   f"append: the other program was not refused: {appended.stdout!r}")
            out, err = process.communicate(LISTS[1], timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
        expect(process.returncode == 0, f"append: status {process.returncode}, stderr {err!r}")
        data = open(os.path.join(folder, "DROMEL.DAT"), "rb").read()
        expected = open(os.path.join(reference, "DROMEL.DAT"), "rb").read()
        expect(data == expected, "append: the new file is not the run's records")
        # Once the run is done, the append goes through.
        again = subprocess.run([ARGS.wine, ARGS.hold, "DROMEL.DAT", "append"], cwd=folder, capture_output=True,
                               timeout=60)
        expect(again.stdout.startswith(b"appended"), f"append after the run: {again.stdout!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(reference, ignore_errors=True)


def test_backup_of_the_replaced_file():
    folder = make_folder({"LIST.TXT": LISTS[1]})
    try:
        first = run("windows", "dromel", folder, ["-aqb", "LIST.TXT"])
        expect(first.status == 0 and first.names == ["DROMEL.DAT", "LIST.TXT"],
               f"backup, first run: status {first.status}, left {first.names}, stderr {first.err!r}")
        before = first.data
        second = run("windows", "dromel", folder, ["-a", "--backup", "LIST.TXT"])
        expect(second.status == 0, f"backup: status {second.status}, stderr {second.err!r}")
        expect(second.names == ["DROMEL.BAK", "DROMEL.DAT", "LIST.TXT"], f"backup: left {second.names}")
        expect(open(os.path.join(folder, "DROMEL.BAK"), "rb").read() == before,
               "backup: DROMEL.BAK is not the replaced file")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_read_only_data_file():
    folder = make_folder({"LIST.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE})
    try:
        os.chmod(os.path.join(folder, "DROMEL.DAT"), 0o444)  # wine shows it as FILE_ATTRIBUTE_READONLY
        for args in (["-a", "LIST.TXT"], ["-n", "LIST.TXT"]):
            result = run("windows", "dromel", folder, args)
            expect(result.status == 1, f"read-only {args}: status {result.status}, stderr {result.err!r}")
            expect(result.err.startswith(b"dromel: cannot open DROMEL.DAT: "), f"read-only {args}: message {result.err!r}")
            expect(result.data == OLD_FILE, f"read-only {args}: the data file changed")
            expect(result.names == ["DROMEL.DAT", "LIST.TXT"], f"read-only {args}: left {result.names}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_data_file_in_another_case():
    folder = make_folder({"LIST.TXT": LISTS[1], "dromel.dat": OLD_FILE})
    try:
        result = run("windows", "dromel", folder, ["-a", "LIST.TXT"])
        expect(result.status == 0, f"other case: status {result.status} {result.err!r}")
        data_files = [name for name in result.names if name.upper() == "DROMEL.DAT"]
        expect(len(data_files) == 1, f"other case: data files {data_files}")
        expect(len(result.data) == len(OLD_FILE) + 2 * RECORD, f"other case: {len(result.data)} bytes")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_leftovers_of_killed_runs():
    random_part = "0123456789abcdef"
    leftovers = ["DROMEL.DAT.dromel~new~17~" + random_part, "DROMEL.DAT.dromel~old~4242~" + random_part,
                 "dromel.dat.dromel~new~5~" + random_part]
    others = ["DROMEL.DAT.dromel~old~", "DROMEL.DAT.dromel~new~12~xyz", "DROMEL.DAT-unfinished-17", "NOTES.TXT"]
    folder = make_folder(dict({"LIST.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE},
                              **{name: b"left" for name in leftovers + others}))
    try:
        result = run("windows", "dromel", folder, ["-a", "LIST.TXT"])
        expect(result.status == 0, f"leftovers: status {result.status} {result.err!r}")
        expect(result.names == sorted(others + ["DROMEL.DAT", "LIST.TXT"]), f"leftovers: left {result.names}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_list_named_outside_ascii():
    name = "Список-für-März.txt"
    for args, stdin in (([], (name + "\nn\n").encode()), (["-n", name], b"")):
        folder = make_folder({name: LISTS[1]})
        try:
            result = run("windows", "dromel", folder, args, stdin)
            expect(result.status == 0, f"name outside ASCII {args}: status {result.status} {result.err!r}")
            expect(result.data is not None and len(result.data) == 2 * RECORD,
                   f"name outside ASCII {args}: {show(result.data)}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def test_names_shown_as_typed():
    # Messages, the summary and dromel-dump's findings show a name as it was
    # typed: its backslashes single, its umlauts as themselves; only what
    # could act on the console is shown as \xNN. The same as on Linux.
    folder = make_folder({"Müller.txt": LISTS[1], "Müller.DAT": OLD_FILE + b"x"})
    linux_folder = make_folder({"Müller.txt": LISTS[1]})
    try:
        missing = windows_path(folder) + "\\Müller\\fehlt.txt"
        result = run("windows", "dromel", folder, ["-a", missing])
        expect(result.status == 1 and result.err == ("dromel: " + missing + ": No such file or directory\r\n").encode(),
               f"a missing list: status {result.status} {result.err!r}")
        result = run("windows", "dromel", folder, ["-a", "sub\\x41\\fehlt.txt"])
        expect(result.err == b"dromel: sub\\x5Cx41\\fehlt.txt: No such file or directory\r\n",
               f"a backslash that reads like an escape: {result.err!r}")
        result = run("windows", "dromel", folder, ["-a", "esc\x1b[2J.txt"])
        expect(result.err == b"dromel: esc\\x1B[2J.txt: No such file or directory\r\n",
               f"a control byte: {result.err!r}")
        result = run("windows", "dromel", folder, ["-n", "Müller.txt"])
        linux = run("linux", "dromel", linux_folder, ["-n", "Müller.txt"])
        expect(result.status == 0 and result.out.startswith("records 2 Müller.txt\r\nrejected 0 Müller.txt\r\n".encode()),
               f"the summary: status {result.status} {result.out!r} {result.err!r}")
        expect(result.out == dos(linux.out), f"the summary: {result.out!r} on Windows, {linux.out!r} on Linux")
        result = run("windows", "dromel-dump", folder, ["--check", "Müller.DAT"])
        expect(result.status == 1 and result.out == "Müller.DAT: 1 byte at the end fills no record\r\n".encode(),
               f"dromel-dump --check: status {result.status} {result.out!r} {result.err!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(linux_folder, ignore_errors=True)


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")


def windows_path(path):
    """A Linux path as wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def parse_records(data):
    return [data[at:at + RECORD] for at in range(0, len(data) - len(data) % RECORD, RECORD)]


def test_concurrent_appends_through_two_names():
    # One DROMEL.DAT reached three ways: through a drive letter of its own
    # for the folder (as subst or a mapped drive gives), through the folder's
    # path on drive Z:, and as a linked DROMEL.DAT in another folder. Runs
    # through all of them at once must take turns: every record of every run
    # that ended 0 is in the file, once.
    folder = make_folder({"DROMEL.DAT": OLD_FILE})
    linked = make_folder({})
    dosdevices = os.path.join(wine_prefix(), "dosdevices")
    letter = None
    for candidate in "mnopqrstuvwx":
        try:
            os.symlink(folder, os.path.join(dosdevices, candidate + ":"))
            letter = candidate
            break
        except FileExistsError:
            continue
    expect(letter is not None, "two names: no drive letter free in " + dosdevices)
    try:
        os.symlink(os.path.join(folder, "DROMEL.DAT"), os.path.join(linked, "DROMEL.DAT"))
        dromel = windows_path(os.path.join(ARGS.windows, "dromel.exe"))
        for round_number in range(4):
            runs = []
            for n in range(6):
                name = f"R{round_number}N{n}"
                text = (f"{name} T1 run {n}\n" + "".join(f" {value}.{n}\n" for value in range(1000, 1800))).encode()
                if n % 3 == 0:  # the folder as wine's drive Z: shows it
                    open(os.path.join(folder, name + ".TXT"), "wb").write(text)
                    command = [ARGS.wine, "cmd", "/c", f"cd /d {windows_path(folder)} && {dromel} -a {name}.TXT"]
                    cwd = folder
                elif n % 3 == 1:  # the folder's own drive letter: wine's name for it
                    open(os.path.join(folder, name + ".TXT"), "wb").write(text)
                    command = tool("windows", "dromel") + ["-a", name + ".TXT"]
                    cwd = folder
                else:  # the linked DROMEL.DAT
                    open(os.path.join(linked, name + ".TXT"), "wb").write(text)
                    command = tool("windows", "dromel") + ["-a", name + ".TXT"]
                    cwd = linked
                runs.append((name, subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))
            ended = [(name, process.wait(timeout=300), process.stderr.read()) for name, process in runs]
            failed = [(name, status, err) for name, status, err in ended if status != 0]
            expect(not failed, f"two names, round {round_number}: runs failed: {failed}")
            keys = {}
            for found in parse_records(open(os.path.join(folder, "DROMEL.DAT"), "rb").read()):
                key = found[:13].rstrip(b"\0").decode("latin-1")
                keys[key] = keys.get(key, 0) + 1
            for name, _, _ in ended:
                expect(keys.get(name) == 800,
                       f"two names, round {round_number}: {keys.get(name, 0)} of the 800 records of {name}")
            expect(os.path.islink(os.path.join(linked, "DROMEL.DAT")),
                   f"two names, round {round_number}: the link was replaced")
            expect(sorted(n for n in os.listdir(folder) if not n.endswith(".TXT")) == ["DROMEL.DAT"],
                   f"two names, round {round_number}: left {os.listdir(folder)}")
    finally:
        os.unlink(os.path.join(dosdevices, letter + ":"))
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(linked, ignore_errors=True)


def test_link_to_nothing():
    # A DROMEL.DAT that is a symbolic link to no file is refused as on Linux,
    # and nothing is made where it points.
    results = {}
    for system in ("linux", "windows"):
        folder = make_folder({"LIST.TXT": LISTS[1]})
        try:
            os.symlink("NOWHERE.DAT", os.path.join(folder, "DROMEL.DAT"))
            result = run(system, "dromel", folder, ["-a", "LIST.TXT"])
            results[system] = result
            expect(sorted(os.listdir(folder)) == ["DROMEL.DAT", "LIST.TXT"] and
                   os.path.islink(os.path.join(folder, "DROMEL.DAT")),
                   f"link to nothing, {system}: left {os.listdir(folder)}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    windows, linux = results["windows"], results["linux"]
    expect(windows.status == linux.status == 1, f"link to nothing: status {windows.status} / {linux.status}")
    expect(windows.err == dos(linux.err), f"link to nothing: message {windows.err!r} / {linux.err!r}")


def test_data_file_held_for_moments():
    # A program that opens DROMEL.DAT sharing nothing, again and again for a
    # moment, as a virus scanner may: every run waits it out.
    folder = make_folder({"LIST.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE})
    try:
        holder = hold(folder, "DROMEL.DAT", "moments")
        try:
            for attempt in range(8):
                result = run("windows", "dromel", folder, ["-a", "LIST.TXT"])
                expect(result.status == 0, f"held for moments, run {attempt}: status {result.status} {result.err!r}")
        finally:
            release(holder)
        expect(len(result.data) == len(OLD_FILE) + 2 * RECORD, f"held for moments: {len(result.data)} bytes")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_nul_as_a_list():
    # NUL is an empty list, as /dev/null is; standard input, which holds a
    # list here, is not read.
    for args in (["-a"], ["-n"], ["-n", "--allow-empty"]):
        folder = make_folder({"DROMEL.DAT": OLD_FILE})
        linux_folder = make_folder({"DROMEL.DAT": OLD_FILE})
        try:
            result = run("windows", "dromel", folder, args + ["NUL"], stdin=LISTS[1])
            linux = run("linux", "dromel", linux_folder, args + ["/dev/null"], stdin=LISTS[1])
            case = f"NUL {' '.join(args)}"
            expect(result.status == linux.status, f"{case}: status {result.status} {result.err!r}, "
                                                  f"on Linux {linux.status} {linux.err!r}")
            expect(result.err == dos(linux.err), f"{case}: message {result.err!r} / {linux.err!r}")
            expect(result.status != 0 or result.out.startswith(b"records 0 NUL\r\n"),
                   f"{case}: summary {result.out!r}")
            expect(result.data == linux.data, f"{case}: DROMEL.DAT {show(result.data)}, not {show(linux.data)}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(linux_folder, ignore_errors=True)


def test_wildcards_in_list_names():
    # cmd and PowerShell leave * and ? to the program. The lists they match,
    # in the order of their names, make the DROMEL.DAT that the same lists
    # named one by one make on Linux; a pattern that matches nothing is a
    # missing list, said as Linux says it of a name no shell expanded.
    # As DOS and cmd's dir match them: *.* is every file, with an extension
    # or without, NAME.* matches NAME too, and *. the names without one; and
    # after the \\?\ of a literal path as after none ({folder} is the run's).
    lists = {"B.TXT": LISTS[1], "A.TXT": LISTS[3], "NOTES.DOC": b"not a list\n"}
    inner = {"C2.TXT": LISTS[9], "C1.TXT": LISTS[2], "C10.TXT": LISTS[5], "C3": LISTS[8], "C3.TXT": LISTS[10],
             "README": LISTS[11]}
    cases = [
        (["-n", "--", "*.TXT", "sub\\C?.TXT"],
         ["-n", "--", "A.TXT", "B.TXT", "sub/C1.TXT", "sub/C2.TXT", "sub/C3.TXT"], 0),
        (["-n", "?.txt", "sub/*"],
         ["-n", "A.TXT", "B.TXT", "sub/C1.TXT", "sub/C10.TXT", "sub/C2.TXT", "sub/C3", "sub/C3.TXT", "sub/README"], 0),
        (["-n", "sub\\*.*"],
         ["-n", "sub/C1.TXT", "sub/C10.TXT", "sub/C2.TXT", "sub/C3", "sub/C3.TXT", "sub/README"], 0),
        (["-n", "sub\\c3.*"], ["-n", "sub/C3", "sub/C3.TXT"], 0),
        (["-n", "sub\\*."], ["-n", "sub/C3", "sub/README"], 0),
        (["-n", "\\\\?\\{folder}\\sub\\C?.TXT"], ["-n", "sub/C1.TXT", "sub/C2.TXT", "sub/C3.TXT"], 0),
        (["-n", "\\\\?\\{folder}\\sub\\*.*"],
         ["-n", "sub/C1.TXT", "sub/C10.TXT", "sub/C2.TXT", "sub/C3", "sub/C3.TXT", "sub/README"], 0),
        (["-a", "A.TXT", "NOMATCH*.TXT"], ["-a", "A.TXT", "NOMATCH*.TXT"], 1),
        (["-a", "no*/A.TXT"], ["-a", "no*/A.TXT"], 1),
    ]
    for windows_args, linux_args, status in cases:
        results = {}
        for system, args in (("windows", windows_args), ("linux", linux_args)):
            folder = make_folder(dict(lists, **{"DROMEL.DAT": OLD_FILE}))
            try:
                os.mkdir(os.path.join(folder, "sub"))
                for name, text in inner.items():
                    open(os.path.join(folder, "sub", name), "wb").write(text)
                args = [arg.replace("{folder}", windows_path(folder)) for arg in args]
                results[system] = run(system, "dromel", folder, args)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        windows, linux = results["windows"], results["linux"]
        case = f"wildcards {' '.join(windows_args)}"
        expect(windows.status == linux.status == status,
               f"{case}: status {windows.status} / {linux.status}; {windows.err!r} / {linux.err!r}")
        expect(windows.data == linux.data, f"{case}: DROMEL.DAT {show(windows.data)} / {show(linux.data)}")
        expect(windows.out.count(b"records ") == linux.out.count(b"records "),
               f"{case}: summary {windows.out!r} / {linux.out!r}")
        if status != 0:
            expect(windows.err == dos(linux.err), f"{case}: message {windows.err!r} / {linux.err!r}")


def test_answers_saved_by_notepad():
    # An answers file that Notepad saved as UTF-8 opens with a byte order
    # mark: the run finds the list it names, as without the mark.
    with open(os.path.join(ARGS.examples, "LIST.TXT"), "rb") as f:
        example = f.read()
    made = {}
    for case, answers in (("plain", b"LIST.TXT\r\nN\r\n"), ("marked", b"\xef\xbb\xbfLIST.TXT\r\nN\r\n"),
                          ("marked, a line before", b"\xef\xbb\xbf\r\nLIST.TXT\r\nN\r\n")):
        folder = make_folder({"LIST.TXT": example, "ANSWERS.TXT": answers})
        try:
            result = run("windows", "dromel", folder, stdin=answers)
            expect(result.status == 0 and b"File Not Found" not in result.out,
                   f"answers {case}: status {result.status}, stdout {show(result.out[-200:])}, {result.err!r}")
            # cmd's own < ANSWERS.TXT, as a user types it.
            os.unlink(os.path.join(folder, "DROMEL.DAT"))
            by_cmd = subprocess.run([ARGS.wine, "cmd", "/c", windows_path(ARGS.windows) + "\\dromel.exe", "<",
                                     "ANSWERS.TXT"], cwd=folder, capture_output=True, timeout=120)
            data = open(os.path.join(folder, "DROMEL.DAT"), "rb").read()
            expect(by_cmd.returncode == 0 and data == result.data,
                   f"answers {case} by cmd: status {by_cmd.returncode}, {by_cmd.stderr!r}")
            made[case] = result.data
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    expect(len(set(made.values())) == 1, "answers with a byte order mark make another DROMEL.DAT")


def embedded_manifest(executable):
    """The application manifest in a program's resources, parsed."""
    import xml.etree.ElementTree as ElementTree
    image = open(executable, "rb").read()
    start = image.index(b"<assembly")
    return ElementTree.fromstring(image[start:image.index(b"</assembly>", start) + len(b"</assembly>")])


def folder_of_length(parent, length):
    """A folder under `parent` whose path, as wine shows it (Z:\\...), is `length` characters."""
    path = parent
    while len(windows_path(path)) + 1 + 60 < length:
        path = os.path.join(path, "f" * 59)
    path = os.path.join(path, "g" * (length - len(windows_path(path)) - 1))
    os.makedirs(path)
    assert len(windows_path(path)) == length
    return path


def test_long_paths():
    # Both programs declare that they take paths past MAX_PATH (260), and
    # their own files are named so that they work without the system's
    # long-path setting: in a folder whose path with the run's new file's
    # name passes 260 characters (wine's current folder can have at most
    # 259), and with a list named by a full path longer still.
    settings = "{urn:schemas-microsoft-com:asm.v3}application/{urn:schemas-microsoft-com:asm.v3}windowsSettings/"
    for name in ("dromel", "dromel-dump"):
        manifest = embedded_manifest(os.path.join(ARGS.windows, name + ".exe"))
        aware = manifest.find(settings + "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")
        expect(aware is not None and aware.text == "true", f"{name}.exe's manifest declares no longPathAware")
        code_page = manifest.find(settings + "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage")
        expect(code_page is not None and code_page.text == "UTF-8", f"{name}.exe's manifest lost its code page")
    leftover = "DROMEL.DAT.dromel~new~17~0123456789abcdef"
    parent = make_folder({})
    try:
        for length in (220, 250, 258):
            folder = folder_of_length(parent, length)
            for name, data in (("LIST.TXT", LISTS[1]), ("DROMEL.DAT", OLD_FILE), (leftover, b"left")):
                open(os.path.join(folder, name), "wb").write(data)
            case = f"a folder of {length} characters"
            for args, stdin in ((["-a", "LIST.TXT"], b""), ([], b"LIST.TXT\na\n"), (["-a", "*.TXT"], b"")):
                result = run("windows", "dromel", folder, args, stdin)
                expect(result.status == 0, f"{case}, {args}: status {result.status} {result.err!r}")
                expect(result.names == ["DROMEL.DAT", "LIST.TXT"], f"{case}, {args}: left {result.names}")
            expect(len(result.data) == len(OLD_FILE) + 2 * RECORD, f"{case}: {len(result.data)} bytes")
            check = run("windows", "dromel-dump", folder, ["--check"])
            expect(check.status == 0, f"{case}: dromel-dump --check: status {check.status} {check.out!r} {check.err!r}")
        deep = folder_of_length(parent, 300)
        open(os.path.join(deep, "LIST.TXT"), "wb").write(LISTS[1])
        for pattern in ("LIST.TXT", "*.*"):
            folder = make_folder({})
            try:
                named = windows_path(deep) + "\\" + pattern
                result = run("windows", "dromel", folder, ["-n", named])
                expect(result.status == 0 and len(result.data or b"") == 2 * RECORD,
                       f"a list named by a path of {len(named)} characters: status {result.status} {result.err!r}")
                listed = run("windows", "dromel-dump", folder, [windows_path(os.path.join(folder, "DROMEL.DAT"))])
                expect(listed.status == 0, f"dromel-dump of a long path: {listed.err!r}")
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        shutil.rmtree(parent, ignore_errors=True)


def test_help_speaks_of_the_console():
    # Where the Linux help says terminal, the Windows help says console, and
    # is otherwise the same.
    folder = make_folder({})
    try:
        for name in ("dromel", "dromel-dump"):
            windows = run("windows", name, folder, ["--help"])
            linux = run("linux", name, folder, ["--help"])
            expect(b"terminal" in linux.out, f"{name} --help on Linux says nothing of a terminal")
            expect(windows.status == 0 and b"terminal" not in windows.out and b"console" in windows.out,
                   f"{name} --help on Windows: status {windows.status}, {show(windows.out)}")
            expect(windows.out == dos(linux.out.replace(b"terminal", b"console")),
                   f"{name} --help: {show(windows.out)} on Windows, {show(linux.out)} on Linux")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# The prompt of the manuals' examples: cmd's, in a copy of the examples folder.
MANUAL_PROMPT = "C:\\...\\dromel-try> "
# What the reader does in Notepad in an example, as its text says.
NOTEPAD_EDITS = {"FIXED.TXT": (b"300mm", b"250mm")}
UNIX_COMMANDS = re.compile(r"(?<![\w-])(head|tail|sed|awk|wc|printf|less|grep|cat)(?![\w-])")
COMMAND_END = "~~~ the command's end ~~~"


def manual_sessions(text):
    """The examples of a manual's text: each a run of lines that opens with
    the prompt, as its commands, each with the lines it prints."""
    sessions, session, indent = [], None, 0
    for line in text.split("\n"):
        if MANUAL_PROMPT in line and line[:line.index(MANUAL_PROMPT)].strip() == "":
            if session is None:
                session, indent = [], line.index(MANUAL_PROMPT)
                sessions.append(session)
            session.append((line[indent + len(MANUAL_PROMPT):], []))
        elif session is not None and line.startswith(" " * indent) and line.strip():
            session[-1][1].append(line[indent:].rstrip())
        else:
            session = None
    return sessions


def run_session(session, where):
    """Runs an example's commands in turn at cmd's prompt, as a batch file
    does (Notepad's edit made as the example says), in a fresh copy of the
    examples folder, each printing, standard error with it, what it shows."""
    scratch = tempfile.mkdtemp(prefix="dromel-man-")
    folder = os.path.join(scratch, "dromel-try")
    shutil.copytree(ARGS.examples, folder)
    environment = dict(os.environ, WINEPATH=windows_path(ARGS.windows))
    try:
        pending = []

        def run_pending():
            if not pending:
                return
            batch = os.path.join(scratch, "session.cmd")
            with open(batch, "wb") as f:
                f.write(dos(("@echo off\n" + "".join(f"{command}\necho {COMMAND_END}\n"
                                                     for command, _ in pending)).encode()))
            completed = subprocess.run([ARGS.wine, "cmd", "/c", windows_path(batch)], cwd=folder, env=environment,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
            shown = completed.stdout.decode("utf-8", "replace").replace("\r\n", "\n").split(COMMAND_END + "\n")
            for number, (command, printed) in enumerate(pending):
                got = [line.rstrip() for line in shown[number].split("\n")] if number < len(shown) else ["(nothing)"]
                while got and got[-1] == "":
                    got.pop()
                expect(got == printed, f"{where}: {command!r} showed {got}, the manual {printed}")
            pending.clear()

        for command, printed in session:
            if command.startswith("notepad "):
                run_pending()
                name = command.split()[1]
                before, after = NOTEPAD_EDITS[name]
                path = os.path.join(folder, name)
                data = open(path, "rb").read()
                expect(before in data, f"{where}: {name} holds no {before!r} to edit")
                open(path, "wb").write(data.replace(before, after))
            else:
                pending.append((command, printed))
        run_pending()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_manuals_speak_windows():
    # The zip's manuals: DOS text, cmd's examples with no Unix tool and no
    # Unix path, and each example shows what it does under wine's cmd.
    for page in ("dromel", "dromel-dump"):
        raw = open(os.path.join(ARGS.manuals, page + ".txt"), "rb").read()
        expect(raw.count(b"\n") == raw.count(b"\r\n") > 100, f"{page}.txt is not DOS text")
        text = raw.decode("utf-8").replace("\r\n", "\n")
        for unix in ("/dev/null", "share/doc", "/usr/", "/etc/"):
            expect(unix not in text, f"{page}.txt names {unix}")
        expect(not re.search(r"^\s*\$ ", text, re.M), f"{page}.txt shows a Unix shell's prompt")
        examples = text[text.index("\nEXAMPLES\n"):text.index("\nSEE ALSO\n")]
        found = UNIX_COMMANDS.search(examples)
        expect(not found, f"{page}.txt's examples use {found and found.group(0)}")
        sessions = manual_sessions(text)
        expect(len(sessions) >= 3, f"{page}.txt shows {len(sessions)} examples at cmd's prompt")
        for number, session in enumerate(sessions, 1):
            run_session(session, f"{page}.txt, example {number}")


def test_help_asked_the_windows_way():
    # Both tools show their --help for /?; after -- it is a name, as on Linux.
    folder = make_folder({})
    try:
        for name in ("dromel", "dromel-dump"):
            asked = run("windows", name, folder, ["/?"])
            helped = run("windows", name, folder, ["--help"])
            expect(helped.status == 0 and helped.out.startswith(b"usage: " + name.encode() + b" "),
                   f"{name} --help: status {helped.status}, stdout {show(helped.out, 100)}")
            expect(asked.status == 0 and asked.out == helped.out and asked.err == b"",
                   f"{name} /?: status {asked.status}, stdout {show(asked.out, 100)}, stderr {asked.err!r}")
            named = run("windows", name, folder, ["-a", "--", "/?"] if name == "dromel" else ["--", "/?"])
            expect(named.status != 0 and b"/?" in named.err and b"usage" not in named.out,
                   f"{name} -- /?: status {named.status}, stdout {show(named.out, 100)}, stderr {named.err!r}")
        extra = run("windows", "dromel", folder, ["/?", "LIST.TXT"])
        expect(extra.status == 2, f"/? with a list: status {extra.status} {extra.err!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_release_programs_carry_no_debug_sections():
    for name in ("dromel", "dromel-dump"):
        executable = os.path.join(ARGS.windows, name + ".exe")
        with open(executable, "rb") as f:
            image = f.read()
        # The PE header's section table: sections whose names start with
        # /NN point into the string table; .debug_* names live there.
        header = struct.unpack_from("<I", image, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H", image, header + 6)[0], \
            struct.unpack_from("<H", image, header + 20)[0]
        symbols, symbol_count = struct.unpack_from("<II", image, header + 12)
        table = header + 24 + optional_size
        names = []
        for number in range(sections):
            raw = image[table + 40 * number:table + 40 * number + 8].rstrip(b"\0")
            if raw.startswith(b"/") and symbols:
                at = symbols + 18 * symbol_count + int(raw[1:])
                raw = image[at:image.index(b"\0", at)]
            names.append(raw.decode("latin-1"))
        debug = [n for n in names if n.startswith(".debug") or n.startswith(".zdebug")]
        expect(not debug, f"{name}.exe carries debug sections {debug}")


def in_console(folder, args, steps, timeout=60):
    """Runs dromel.exe on a terminal, where wine gives it a console of its
    own. Each step waits for a text on the screen, then types its keys.
    Returns the exit status and what the screen showed."""
    pid, terminal = pty.fork()
    if pid == 0:
        # Keys go to the console as typed (Enter as CR), but Ctrl-C, as on a
        # terminal, is a signal, which wine makes the console's Ctrl-C event.
        tty.setraw(0)
        attributes = termios.tcgetattr(0)
        attributes[3] |= termios.ISIG
        termios.tcsetattr(0, termios.TCSANOW, attributes)
        os.chdir(folder)
        os.execv(ARGS.wine, [ARGS.wine, os.path.join(ARGS.windows, "dromel.exe")] + list(args))
    shown = b""
    deadline = time.time() + timeout
    try:
        for awaited, keys in steps:
            while awaited not in re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown):
                if time.time() > deadline:
                    raise Failure(f"console: {awaited!r} never shown; the screen showed {shown[-300:]!r}")
                if select.select([terminal], [], [], 0.1)[0]:
                    shown += os.read(terminal, 65536)
            os.write(terminal, keys)
        reading = True
        while time.time() < deadline:
            if not reading:
                time.sleep(0.1)
            elif select.select([terminal], [], [], 0.1)[0]:
                try:
                    shown += os.read(terminal, 65536)
                except OSError:  # the terminal's other end is closed
                    reading = False
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status), shown
        raise Failure("console: the run did not end")
    finally:
        os.close(terminal)
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except OSError:
            pass


def big_list(values):
    rng = random.Random(3)
    lines = []
    for key in range(values // 1000):
        lines.append(f"K{key} T1 label {key}")
        lines += [" " + " ".join("%.3f" % rng.uniform(1, 999) for _ in range(100)) for _ in range(10)]
    return ("\n".join(lines) + "\n").encode()


def test_dialogue_in_a_console():
    folder = make_folder({"LIST.TXT": LISTS[1], "DROMEL.DAT": OLD_FILE})
    try:
        status, shown = in_console(folder, [], [(b"File to Convert ->", b"LIST.TXT\r"),
                                                (b"DROMEL.DAT ->", b"a\r")])
        expect(status == 0, f"console dialogue: status {status}; the screen showed {shown[-300:]!r}")
        expect(b"Records Rewritten" in re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown),
               f"console dialogue: no progress shown: {shown[-300:]!r}")
        data = open(os.path.join(folder, "DROMEL.DAT"), "rb").read()
        expect(len(data) == len(OLD_FILE) + 2 * RECORD, f"console dialogue: {len(data)} bytes")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_ctrl_c_in_a_console():
    # Ctrl-C while the prompt waits, and while the run converts a large list:
    # status 130, the old file as it was, nothing left beside it.
    for case, steps in (("at the prompt", [(b"File to Convert ->", b"\x03")]),
                        ("while converting", [(b"File to Convert ->", b"BIG.TXT\r"), (b"DROMEL.DAT ->", b"a\r"),
                                              (b"Record Count", b"\x03")])):
        folder = make_folder({"BIG.TXT": big_list(4_000_000), "DROMEL.DAT": OLD_FILE})
        try:
            status, shown = in_console(folder, [], steps)
            expect(status == 130, f"Ctrl-C {case}: status {status}; the screen showed {shown[-300:]!r}")
            expect(open(os.path.join(folder, "DROMEL.DAT"), "rb").read() == OLD_FILE,
                   f"Ctrl-C {case}: the data file changed")
            expect(sorted(os.listdir(folder)) == ["BIG.TXT", "DROMEL.DAT"],
                   f"Ctrl-C {case}: left {os.listdir(folder)}")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


WINDOWS_TESTS = [test_dialogue_in_a_console, test_ctrl_c_in_a_console, test_six_concurrent_appends, test_data_file_held_by_another_program, test_read_only_data_file,
                 test_data_file_in_another_case, test_leftovers_of_killed_runs, test_list_named_outside_ascii,
                 test_concurrent_appends_through_two_names, test_data_file_held_for_moments, test_nul_as_a_list,
                 test_link_to_nothing, test_wildcards_in_list_names, test_help_asked_the_windows_way,
                 test_answers_saved_by_notepad, test_long_paths, test_help_speaks_of_the_console,
                 test_manuals_speak_windows,
                 test_release_programs_carry_no_debug_sections, test_names_shown_as_typed,
                 test_letters_of_a_dos_code_page, test_append_by_another_program_during_a_run,
                 test_backup_of_the_replaced_file]


def main():
    checks = []
    for case, files, stdin, args in dialogue_cases() + table_cases() + random_cases():
        checks.append((case, lambda f=files, s=stdin, a=args, c=case: compare_run(c, f, s, a)))
    for case, data in random_dump_cases() + [("old file", OLD_FILE), ("empty file", b"")]:
        checks.append((case, lambda d=data, c=case: compare_dump(c, d)))
    for test in WINDOWS_TESTS:
        checks.append((test.__name__, test))

    checks = [(case, check) for case, check in checks if ARGS.only in case]
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(ARGS.jobs) as pool:
        futures = {pool.submit(check): case for case, check in checks}
        for future in concurrent.futures.as_completed(futures):
            try:
                future.result()
                passed += 1
            except Failure as failure:
                failed += 1
                print(f"FAILED {failure}", flush=True)
            except Exception:
                failed += 1
                print(f"FAILED {futures[future]}: {traceback.format_exc()}", flush=True)
    if wine_restarts:
        print(f"wine ended {len(wine_restarts)} program(s) before they ran; each was run again: "
              + "; ".join(wine_restarts[:5]))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
