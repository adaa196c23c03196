#!/usr/bin/env python3
"""Times dromel-dump --key on a data file, and counts the bytes each lookup reads.

Half the keys are keys of the file, taken from records at random places; the other half are
keys it lacks, each a key of the file with its last character changed. Each lookup's time is
its wall time from start to exit, standard output to /dev/null; its bytes read are the
process's own count of bytes it read through system calls (rchar in /proc/PID/io, read while
the exited process is not yet reaped), which includes the few kilobytes the loader reads of
the program's libraries. The file is looked up once untimed first, so that the timed lookups
find the pages they need in the page cache, as repeated lookups do.

Then a few cold lookups: before each, the file's pages are dropped from the page cache
(posix_fadvise DONTNEED, which touches no other file), so that its read_bytes, the bytes the
disk gave it, show how many pages of the file a lookup takes in, read-ahead included.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

RECORD_BYTES = 54


def key_at(f, index):
    f.seek(index * RECORD_BYTES)
    field = f.read(13)
    return field.split(b"\0", 1)[0]


def drop_pages(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def lookup(dump, path, key, cold=False):
    """Runs one lookup; returns (seconds, bytes read, records shown, bytes from disk)."""
    if cold:
        drop_pages(path)
    start = time.perf_counter()
    process = subprocess.Popen([dump, "--csv", "--key", key, path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.stdout.read(), process.stderr.read()
    os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.perf_counter() - start
    with open(f"/proc/{process.pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    status = process.wait()
    if status != 0:
        sys.exit(f"measure_key: dromel-dump --key {key!r} exited with {status}: {err.decode(errors='replace')}")
    return elapsed, int(io["rchar"]), out.count(b"\r\n") - 1, int(io["read_bytes"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--lookups", type=int, default=200)
    parser.add_argument("--seed", type=int, default=23)
    args = parser.parse_args()

    size = os.path.getsize(args.file)
    count = size // RECORD_BYTES
    if count == 0:
        sys.exit("measure_key: the file holds no record")
    rng = random.Random(args.seed)
    keys = []
    with open(args.file, "rb") as f:
        for i in range(args.lookups):
            key = key_at(f, rng.randrange(count))
            if i % 2 == 1:
                key = key[:-1] + (b"0" if key[-1:] != b"0" else b"1")
            keys.append(key)

    lookup(args.dump, args.file, keys[0])
    results = {True: [], False: []}
    for key in keys:
        elapsed, read, shown, _ = lookup(args.dump, args.file, key)
        results[shown > 0].append((elapsed, read, shown))
    cold = [lookup(args.dump, args.file, key, cold=True) for key in keys[:20]]

    print(f"{'file':16} {args.file}: {size} bytes, {count} records")
    print(f"{'lookups':16} {len(keys)}, {len(results[True])} of keys in the file, "
          f"{len(results[False])} of keys it lacks")
    print()
    print(f"{'lookups':24} {'median ms':>10} {'max ms':>10} {'median KiB':>11} {'max KiB':>10} {'records':>8}")
    everything = results[True] + results[False]
    for label, rows in (("keys in the file", results[True]), ("keys it lacks", results[False]),
                        ("all", everything)):
        if not rows:
            continue
        times = [r[0] * 1000 for r in rows]
        reads = [r[1] / 1024 for r in rows]
        print(f"{label:24} {statistics.median(times):10.2f} {max(times):10.2f} "
              f"{statistics.median(reads):11.1f} {max(reads):10.1f} {max(r[2] for r in rows):8}")
    print()
    print(f"{'cold lookups':16} {len(cold)}, the file's pages dropped before each: median "
          f"{statistics.median(r[0] * 1000 for r in cold):.2f} ms, max {max(r[0] * 1000 for r in cold):.2f} ms; "
          f"from disk median {statistics.median(r[3] for r in cold) / 1024:.0f} KiB, "
          f"max {max(r[3] for r in cold) / 1024:.0f} KiB")
    print()
    median_ms = statistics.median(r[0] * 1000 for r in everything)
    max_read = max(r[1] for r in everything)
    checks = [("median time of a lookup, ms", median_ms, 10.0),
              ("most bytes read by a lookup, KiB", max_read / 1024, 1024.0)]
    print(f"{'measure':34} {'measured':>9} {'target':>9}")
    for label, value, target in checks:
        print(f"{label:34} {value:9.2f} {'< ' + str(target):>9}  {'PASS' if value < target else 'FAIL'}")


if __name__ == "__main__":
    main()
