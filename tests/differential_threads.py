#!/usr/bin/env python3
"""Differential check of dromel on one CPU, two and all.

Runs the built tool on the same hostile lists under `taskset`, on the first
CPU this process may use, the first two and all of them, on the command line (new and append mode, several lists, a
list on standard input fed in odd chunks) and through the dialogue, and
compares every byte of DROMEL.DAT, standard output, standard error and the
status. The lists are several MiB, with their hostile lines placed right at
and around the places where the tool cuts a list into pieces (every MiB).

    tests/differential_threads.py BUILD_DIR [SEED] [ROUNDS]

Too slow for the test suite (a few minutes); run it by hand after changing
how lists are read, converted or sorted. Exits 1 on the first difference.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PIECE = 1 << 20

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
TOOL = os.path.abspath(os.path.join(BUILD, "dromel"))
SEED, ROUNDS = 1, 3
# The CPUs this process may use, which `taskset` or a container may make
# fewer than the machine has and need not start at CPU 0: the first, the
# first two and all of them.
USABLE = sorted(os.sched_getaffinity(0))
CPUSETS = [",".join(map(str, USABLE[:n])) for n in (1, 2, len(USABLE))]


def value(r):
    k = r.random()
    if k < 0.03:
        return r.choice(["99999999", "999999.97", "1e9", "1e400", "9999999"])
    if k < 0.06:
        return r.choice(["0x10", "1.5e2", "0", "14.075abc", "1000.125", "0.000125"])
    return "%d.%d" % (r.randrange(3000), r.randrange(1000))


def value_line(r, make_value=None, leads=(" ", " ", " ", "\t")):
    make_value = make_value or value
    n = 1 + r.randrange(6)
    s = r.choice(leads)
    for i in range(n):
        s += make_value(r)
        if i + 1 < n:
            s += r.choice([" ", " ", "'"])
    return s


def header(r, keys):
    k = r.random()
    key = "K%d" % r.randrange(keys)
    if k < 0.05:
        return "KEYWAYTOOLONG13 T1 lab"
    if k < 0.10:
        return key + " TAGTOOLONG lab"
    if k < 0.18:
        return key
    if k < 0.24:
        return key + " T%d" % r.randrange(5)
    if k < 0.30:
        return key + " T1 (note only)"
    if k < 0.35:
        return key + " 9999 dropped"
    if k < 0.40:
        return key + " T2 " + "L" * 40 + "(x)"
    if k < 0.43:
        return key + " T3 \xe9t\xe9 h\xf4t"
    return key + " T%d label %d (n)" % (r.randrange(5), r.randrange(100))


def ordinary_line(r, keys):
    k = r.random()
    if k < 0.08:
        return header(r, keys)
    if k < 0.11:
        return r.choice(["; comment", "* star", "", "-dash", "\x80high", "  14.075 two spaces"])
    return value_line(r)


# Snippets placed so that byte `at` of the snippet lands on a piece boundary
# plus a small offset.
def seam_snippet(r, keys):
    kind = r.randrange(16)
    if kind == 0:  # CR LF split by the boundary
        s = value_line(r) + "\r\n"
        return s, len(s) - 1
    if kind == 1:  # lone CR at the boundary
        s = value_line(r)
        s = s[:3] + "\r" + s[3:] + "\n"
        return s, 3
    if kind == 2:  # rejected header just before, its values after
        s = r.choice(["KEYWAYTOOLONG13 T1 lab\n", "K1 TAGTOOLONG lab\n"])
        return s + value_line(r) + "\n" + value_line(r) + "\n", len(s)
    if kind == 3:  # key-only header just before
        s = "K%d\n" % r.randrange(keys)
        return s + value_line(r) + "\n", len(s)
    if kind == 4:  # a UTF-8 byte order mark at a piece's start, text like any other there
        s = "\xef\xbb\xbf" + value_line(r) + "\n"
        return s, 0
    if kind == 5:  # number split by the boundary
        s = " 1234.5678 2.5\n"
        return s, 4
    if kind == 6:  # drop mark before, its values after
        s = "K%d 9999 gone\n" % r.randrange(keys)
        return s + value_line(r) + "\n", len(s)
    if kind == 7:  # too large after
        return "K1 T1 x\n 99999999 1.5\n", 8
    if kind == 8:  # a line longer than a piece
        s = " " + " ".join("%d.5" % r.randrange(999) for _ in range(PIECE // 5)) + "\n"
        return s, r.randrange(len(s))
    if kind == 9:  # high bytes
        s = "\xff\xfe ignored\n K9 \x80\x81\n"
        return s, 1
    if kind == 10:  # header without label, label before the seam
        s = "K%d T7\n" % r.randrange(keys)
        return s + value_line(r) + "\n", len(s) - 1
    if kind == 11:  # a header line cut by the boundary
        s = "K%d T1 label across the seam (n)\n" % r.randrange(keys)
        return s + value_line(r) + "\n", 5
    if kind == 12:  # empty lines and CRs only
        s = "\r\n" * 5 + "\n" * 5 + "\r" * 5
        return s, 7
    if kind == 13:  # rejected header, then a header of a key only, then values
        s = "KEYWAYTOOLONG13 T1 lab\nK4\n"
        return s + value_line(r) + "\n", len(s) - 3
    if kind == 14:  # a rejected header right at the end of the piece, values before
        s = value_line(r) + "\nK1 TAGTOOLONG\n"
        return s + value_line(r) + "\n", len(s)
    s = "\n"
    return s + value_line(r) + "\n", 0


def make_list(r, size, keys, shift=0):
    out = []
    total = 0
    seam = PIECE + shift
    while total < size:
        if total + 400 >= seam - 300 and total < seam:
            snippet, at = seam_snippet(r, keys)
            target = seam + r.randrange(-3, 4) - at
            if target < total:
                seam += PIECE
                continue
            pad = target - total
            # pad with a comment line of the exact length (at least 2 bytes)
            if pad >= 2:
                filler = ";" + "c" * (pad - 2) + "\n"
            elif pad == 1:
                filler = "\n"
            else:
                filler = ""
            out.append(filler)
            total += len(filler)
            out.append(snippet)
            total += len(snippet)
            seam += PIECE
            while seam <= total:
                seam += PIECE
            continue
        line = ordinary_line(r, keys)
        line += "\r\n" if r.random() < 0.2 else "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode("latin-1")


def inputs(r):
    cases = []
    cases.append(("seams", make_list(r, 6 * PIECE, 300)))
    cases.append(("seams-few-keys", make_list(r, 5 * PIECE, 3)))
    cases.append(("seams-many-keys", make_list(r, 5 * PIECE, 200000)))
    nofeed = make_list(r, 3 * PIECE, 50).rstrip(b"\n") + b" 7.5"
    cases.append(("no-final-feed", nofeed))
    body = make_list(r, 4 * PIECE, 50)
    cases.append(("ctrl-z", body[: 2 * PIECE + 5] + b"\x1a" + body[2 * PIECE + 5 :]))
    cases.append(("ctrl-z-at-seam", body[:PIECE] + b"\x1a" + body[PIECE:]))
    cases.append(("one-line", b"K1 T1 x\n " + b" ".join(b"%d.25" % (i % 997) for i in range(700000))))
    cases.append(("empty-lines", b"\n" * (3 * PIECE + 7)))
    cases.append(("crs", b"\r" * (2 * PIECE) + b"\r\n" * PIECE))
    cases.append(("values-before-header", b" 1.5 2.5\n" * 400000 + b"K1 T1 l\n 3.5\n"))
    dup = b"K1 T1 l\n" + b" 1.5 1.5 1.5 1.5\n" * 500000
    cases.append(("all-duplicates", dup))
    drops = []
    for i in range(300000):
        drops.append(b"K%d T1 l\n 1.5 2.5\nK%d 9999\n 2.5\n" % (i % 1000, i % 1000))
    cases.append(("drop-marks", b"".join(drops)))
    big = [b"BIG T1 one key\n"]
    for i in range(150000):
        big.append(b" %d.%02d %d.5 %d\n" % (1000 + r.randrange(50000), r.randrange(100), r.randrange(999), r.randrange(5000)))
        if i % 997 == 0:
            big.append(b"BIG %s x%d\n" % (r.choice([b"9999", b"T2"]), i))
    cases.append(("one-big-key", b"".join(big)))
    cases.append(("random-bytes", bytes(r.randrange(256) for _ in range(2 * PIECE + 11))))
    mixed = bytearray(make_list(r, 3 * PIECE, 100))
    for _ in range(2000):
        mixed[r.randrange(len(mixed))] = r.choice([9, 13, 10, 0x1A if r.random() < 0.001 else 32, 0x80])
    cases.append(("sprinkled", bytes(mixed)))
    # Zero bytes: padding the end is read as empty lines; one before text,
    # past the first piece, makes the list no text, said of the same line.
    body = make_list(r, 3 * PIECE, 100)
    cases.append(("zero-padded", body + b"\0" * (PIECE + 3) + b"\n\0\0"))
    cases.append(("zero-late", body[: 2 * PIECE + 9] + b"\0" + body[2 * PIECE + 9 :]))
    return cases


def old_files(r, tool, scratch):
    """Old DROMEL.DAT files: one from a run, one cut to an odd size, one
    unsorted with fields without zero bytes."""
    d = os.path.join(scratch, "old")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "L"), "wb") as f:
        f.write(make_list(r, PIECE // 2, 200))
    subprocess.run([tool, "-nq", "L"], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "DROMEL.DAT"), "rb") as f:
        good = f.read()
    odd = good[: len(good) - 54 * 3 - 17]
    recs = [good[i : i + 54] for i in range(0, len(good) - len(good) % 54, 54)]
    r.shuffle(recs)
    full = b"F" * 13 + b"T" * 5 + b"12.5      " + b"L" * 26
    unsorted = b"".join(recs[:5000]) + full * 3 + b"".join(recs[5000:]) + b"xyz"
    return [("old-run", good), ("old-odd", odd), ("old-unsorted", unsorted)]


class Slow:
    """Writes `data` to a pipe in odd-sized chunks with small pauses."""

    def __init__(self, data, r):
        self.data = data
        self.sizes = [r.choice([1, 7, 4095, 4097, 65537, 100003, 3]) for _ in range(64)]

    def feed(self, pipe):
        at, i = 0, 0
        try:
            while at < len(self.data):
                n = self.sizes[i % len(self.sizes)]
                pipe.write(self.data[at : at + n])
                pipe.flush()
                at += n
                i += 1
                if i % 50 == 0:
                    time.sleep(0.001)
        except BrokenPipeError:
            pass
        try:
            pipe.close()
        except BrokenPipeError:
            pass


def run(cpus, folder, args, stdin_bytes=None, slow=None, old=None):
    dat = os.path.join(folder, "DROMEL.DAT")
    if os.path.exists(dat):
        os.remove(dat)
    if old is not None:
        with open(dat, "wb") as f:
            f.write(old)
    p = subprocess.Popen(["taskset", "-c", cpus, TOOL] + args, cwd=folder,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []
    t1 = threading.Thread(target=lambda: out.append(p.stdout.read()))
    t2 = threading.Thread(target=lambda: err.append(p.stderr.read()))
    t1.start()
    t2.start()
    if slow is not None:
        slow.feed(p.stdin)
    else:
        try:
            p.stdin.write(stdin_bytes or b"")
        except BrokenPipeError:
            pass
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
    status = p.wait()
    t1.join()
    t2.join()
    data = open(dat, "rb").read() if os.path.exists(dat) else None
    left = sorted(n for n in os.listdir(folder) if "dromel~" in n)
    return status, data, out[0], err[0], left


def compare(label, results):
    first = results[0]
    names = ("status", "DROMEL.DAT", "stdout", "stderr", "leftovers")
    for cpus, res in zip(CPUSETS[1:], results[1:]):
        for name, a, b in zip(names, first, res):
            if a != b:
                print("DIFFERENCE %s: %s differs between -c %s and -c %s" % (label, name, CPUSETS[0], cpus))
                if name in ("status", "leftovers"):
                    print("  ", a, b)
                elif a is not None and b is not None:
                    n = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
                    print("   first at byte %d of %d / %d: %r / %r" % (n, len(a), len(b), a[n - 20 : n + 40], b[n - 20 : n + 40]))
                return False
    return True


def main():
    r = random.Random(SEED)
    scratch = tempfile.mkdtemp(prefix="dromel-diff-")
    checks = 0
    ok = True
    try:
        olds = old_files(r, TOOL, scratch)
        for round_ in range(ROUNDS):
            for name, data in inputs(r):
                folder = os.path.join(scratch, "run")
                os.makedirs(folder, exist_ok=True)
                for f in os.listdir(folder):
                    os.remove(os.path.join(folder, f))
                with open(os.path.join(folder, "L1.TXT"), "wb") as f:
                    f.write(data)
                with open(os.path.join(folder, "L2.TXT"), "wb") as f:
                    f.write(data[: len(data) // 3])
                oldname, old = olds[r.randrange(len(olds))]
                scenarios = [
                    ("cmd -n", ["-n", "L1.TXT"], None, None, None),
                    ("cmd -a " + oldname, ["-a", "L1.TXT", "L2.TXT"], None, None, old),
                    ("cmd -n stdin", ["-n", "L2.TXT", "-"], data, None, None),
                    ("cmd -a slow stdin", ["-a", "-"], None, Slow(data, r), old),
                    ("dialogue file", [], b"L1.TXT\nN\n", None, None),
                    ("dialogue /dev/stdin", [], b"/dev/stdin\na\n" + data, None, old),
                ]
                for label, args, stdin_bytes, slow, o in scenarios:
                    results = [run(c, folder, args, stdin_bytes, slow, o) for c in CPUSETS]
                    checks += 1
                    if not compare("%s %s round %d" % (name, label, round_), results):
                        ok = False
                        print("  list kept in", scratch)
                        return 1
            print("round %d: %d comparisons alike" % (round_, checks), flush=True)
    finally:
        if ok:
            shutil.rmtree(scratch)
    print("all %d comparisons alike over %d CPU sets" % (checks, len(CPUSETS)))
    return 0


if __name__ == "__main__":
    SEED = int(sys.argv[2]) if len(sys.argv) > 2 else SEED
    ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    sys.exit(main())
