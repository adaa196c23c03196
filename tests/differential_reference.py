#!/usr/bin/env python3
"""Differential check of dromel against an older build of itself.

    tests/differential_reference.py BUILD_DIR OLD_DROMEL [SEED] [ROUNDS]

Runs the dialogue of both builds (the older one may know no command line)
on the same lists of several MiB, with the hostile structure of
differential_threads.py at the places where lists are cut into pieces, in
new and append mode, the new build on one CPU and on all, and compares
DROMEL.DAT, standard output, standard error and the status. The lists hold
only what both builds should treat alike: no exact half at the third decimal
(how those round was changed), no line rejected (the messages were changed),
no zero byte but those that pad a list's end (a list with one before text is
no longer converted).
The warnings of numbers a value line leaves out are taken from both builds'
standard error before they are compared: they are all the newer build adds,
and the build compared with may be one that gives them too.
"""
import os
import random
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential_threads as d  # noqa: E402

OLD = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
SEED = int(sys.argv[3]) if len(sys.argv) > 3 else 1
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 2


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def exact_half(token):
    v = f32(float(token))
    if v < 1000:
        v = f32(v * 1000.0)
    return (v * 100) % 1 == 0.5


def value(r):
    while True:
        token = any_value(r)
        if not exact_half(token):
            return token


def any_value(r):
    k = r.random()
    if k < 0.05:
        return r.choice(["0", "1.5e2", "999.99", "432.1234", "10368.115"])
    if k < 0.5:
        return "%d.%03d" % (r.randrange(1000), r.randrange(1000))
    # from 1000 up, two decimals: never an exact half at the third
    return "%d.%02d" % (1000 + r.randrange(900000), r.randrange(100))


def value_line(r):
    return d.value_line(r, value, leads=(" ", " ", "\t"))


def header(r, keys):
    key = "K%d" % r.randrange(keys)
    return r.choice([key, key + " T%d" % r.randrange(5), key + " T1 (note)", key + " 9999 x",
                     key + " T2 " + "L" * 40, key + " T3 \xe9t\xe9 (n)",
                     key + " T%d label %d (n)" % (r.randrange(5), r.randrange(100))])


def clean_list(r, size, keys):
    out, total = [], 0
    seam = d.PIECE
    while total < size:
        k = r.random()
        if k < 0.1:
            line = header(r, keys)
        elif k < 0.13:
            line = r.choice(["; c", "", "\x80x", "  1.5", value_line(r) + "  9.5"])
        else:
            line = value_line(r)
        if total + len(line) + 2 > seam:
            # CR LF or a lone CR across the seam
            line = line[:2] + "\r" + line[2:] if r.random() < 0.5 else line
            seam += d.PIECE
        line += "\r\n" if r.random() < 0.3 else "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode("latin-1")


def without_warnings(result):
    """A run's result without the warnings of numbers a value line leaves out, which builds
    before them do not give, on standard error alone: taken from both sides, as the build
    compared with may be one that gives them too (a native build against a cross-built one)."""
    status, data, out, err, left = result
    err = b"".join(line for line in err.splitlines(True) if b": warning: " not in line)
    return status, data, out, err, left


def run_tool(tool, cpus, folder, stdin, old):
    saved = d.TOOL
    d.TOOL = tool
    try:
        return d.run(cpus, folder, [], stdin, None, old)
    finally:
        d.TOOL = saved


def main():
    r = random.Random(SEED)
    scratch = tempfile.mkdtemp(prefix="dromel-ref-")
    checks = 0
    try:
        folder = os.path.join(scratch, "run")
        os.makedirs(folder)
        old = None
        for round_ in range(ROUNDS):
            cases = [("keys300", clean_list(r, 5 * d.PIECE, 300)),
                     ("keys3", clean_list(r, 3 * d.PIECE, 3)),
                     ("keys100k", clean_list(r, 4 * d.PIECE, 100000)),
                     ("no-feed", clean_list(r, 2 * d.PIECE, 50).rstrip(b"\r\n")),
                     ("ctrl-z", clean_list(r, 3 * d.PIECE, 50)[: 2 * d.PIECE + 3] + b"\x1a 1.5\n"),
                     ("zero-padded", clean_list(r, 2 * d.PIECE, 50) + b"\0" * 700 + b"\x1a\0 1.5\n")]
            for name, data in cases:
                with open(os.path.join(folder, "L.TXT"), "wb") as f:
                    f.write(data)
                # (Not /dev/stdin: before the command line it lost what the
                # console had read ahead of the list.)
                for answers, mode_old in ((b"L.TXT\nN\n", None), (b"L.TXT\na\n", old)):
                    want = without_warnings(run_tool(OLD, d.CPUSETS[0], folder, answers, mode_old))
                    for cpus in (d.CPUSETS[0], d.CPUSETS[-1]):
                        got = without_warnings(run_tool(d.TOOL, cpus, folder, answers, mode_old))
                        checks += 1
                        if want != got:
                            for field, a, b in zip(("status", "DROMEL.DAT", "stdout", "stderr", "left"), want, got):
                                if a != b:
                                    print("DIFFERENCE %s %r cpus %s: %s" % (name, answers[:14], cpus, field))
                                    if isinstance(a, bytes) and isinstance(b, bytes):
                                        n = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
                                        print("   at byte %d of %d/%d: %r / %r" % (n, len(a), len(b), a[n - 30:n + 30], b[n - 30:n + 30]))
                                    else:
                                        print("  ", a, b)
                            print("  kept in", scratch)
                            return 1
                    if old is None:
                        old = want[1]
            print("round %d: %d comparisons alike" % (round_, checks), flush=True)
    except BaseException:
        raise
    shutil.rmtree(scratch)
    print("all %d comparisons alike" % checks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
