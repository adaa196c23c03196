#!/usr/bin/env python3
"""Times dromel, GNU sort and the durable I/O floors on the files bench/run.sh prepared.

Every round runs every case once, in an order rotated from round to round, so that a slow
moment of the machine spreads over all cases instead of landing on one. Between cases the
page cache is synced outside the timing, so no case pays for the write-back of another.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

RECORD_BYTES = 54
TAB = "\t"


def fail(message):
    sys.exit(f"measure: {message}")


def run_checked(args, **kwargs):
    result = subprocess.run(args, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, args))} exited with {result.returncode}: "
             f"{result.stderr.decode(errors='replace').strip()}")


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def copy_durably(source, target):
    shutil.copyfile(source, target)
    with open(target, "rb") as f:
        os.fsync(f.fileno())


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 24), b""))


def record_count(path):
    size = os.path.getsize(path)
    if size % RECORD_BYTES:
        print(f"warning: {path} is {size} bytes, not a whole number of {RECORD_BYTES}-byte records")
    return size // RECORD_BYTES


class Bench:
    """The scratch folder's files and the commands that the cases run on them."""

    def __init__(self, args):
        self.dromel = os.path.abspath(args.dromel)
        self.work = os.path.abspath(args.work)
        self.new_dir = os.path.join(self.work, "new")
        self.new_tenth_dir = os.path.join(self.work, "new_tenth")
        self.append_dir = os.path.join(self.work, "append")
        self.append_lists_dir = os.path.join(self.work, "append_lists")
        self.base_dat = os.path.join(self.work, "base.dat")
        self.floor_copy = os.path.join(self.work, "floor.copy")
        self.tsv = os.path.join(self.work, "list.tsv")
        self.tsv_append = os.path.join(self.work, "list_add.tsv")
        self.sort_out = os.path.join(self.work, "sort_new.out")
        self.sort_append_out = os.path.join(self.work, "sort_append.out")

    # Each case is a (prepare, command) pair: prepare runs untimed, command is timed.

    # `dromel` is another binary for the baseline cases; `cpus` a taskset CPU list.
    def dromel_new(self, folder, dromel=None, cpus=None):
        dromel = dromel or self.dromel
        pin = ("taskset", "-c", cpus) if cpus else ()

        def prepare():
            remove(os.path.join(folder, "DROMEL.DAT"))

        def command(wrap=()):
            run_checked([*wrap, *pin, dromel], input=b"LIST.TXT\nn\n", stdout=subprocess.DEVNULL,
                        cwd=folder)
        return prepare, command

    def dromel_append(self, dromel=None):
        dromel = dromel or self.dromel

        def prepare():
            copy_durably(self.base_dat, os.path.join(self.append_dir, "DROMEL.DAT"))

        def command(wrap=()):
            run_checked([*wrap, dromel], input=b"ADD.TXT\na\n", stdout=subprocess.DEVNULL,
                        cwd=self.append_dir)
        return prepare, command

    def dromel_append_lists(self, count):
        """The first `count` of the small lists appended in one run of the command line."""
        lists = sorted(name for name in os.listdir(self.append_lists_dir) if name.startswith("ADD"))
        if len(lists) < count:
            fail(f"{self.append_lists_dir} holds {len(lists)} lists, {count} needed")

        def prepare():
            copy_durably(self.base_dat, os.path.join(self.append_lists_dir, "DROMEL.DAT"))

        def command(wrap=()):
            run_checked([*wrap, self.dromel, "-a", "--", *lists[:count]], stdout=subprocess.DEVNULL,
                        cwd=self.append_lists_dir)
        return prepare, command

    def gnu_sort(self, tsv, out):
        def prepare():
            remove(out)

        def command():
            with open(out, "wb") as f:
                run_checked(["sort", "-t", TAB, "-k1,1", "-k3,3g", "-u", tsv], stdout=f,
                            env={**os.environ, "LC_ALL": "C"})
        return prepare, command

    def io_floor(self, with_list):
        cat_list = f"cat '{self.new_dir}/LIST.TXT' > /dev/null; " if with_list else ""
        script = f"{cat_list}cat '{self.base_dat}' > '{self.floor_copy}' && sync '{self.floor_copy}'"

        def prepare():
            remove(self.floor_copy)

        def command():
            run_checked(["sh", "-c", script])
        return prepare, command


def peak_rss_bytes(command):
    """Runs a case under /usr/bin/time -v and returns its maximum resident set size."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"dromel-bench-rss.{os.getpid()}")
    command(wrap=("/usr/bin/time", "-v", "-o", report))
    with open(report) as f:
        text = f.read()
    os.remove(report)
    for line in text.splitlines():
        if "Maximum resident set size" in line:
            return int(line.rsplit(":", 1)[1]) * 1024
    fail("no maximum resident set size in the /usr/bin/time report")


def timed(case):
    prepare, command = case
    prepare()
    os.sync()
    start = time.perf_counter()
    command()
    elapsed = time.perf_counter() - start
    os.sync()
    return elapsed


def machine_info(work):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    memory = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / (1 << 20):.1f} GiB"
    fs = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True, text=True).stdout.strip()
    sort_version = subprocess.run(["sort", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return [
        ("cores (nproc)", subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()),
        ("cpu", cpu),
        ("memory", memory),
        ("kernel", platform.release()),
        ("scratch folder", f"{work} ({fs})"),
        ("sort", sort_version),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dromel", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--values", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", help="another dromel binary to time on the same files")
    parser.add_argument("--no-sort", action="store_true", help="leave GNU sort out")
    args = parser.parse_args()
    bench = Bench(args)
    with_sort = not args.no_sort
    with_taskset = shutil.which("taskset") is not None
    large = args.values > 10_000_000

    new, append = "a   dromel new", "b   dromel append"
    sort_new, sort_append = "c-a sort -u (new)", "c-b sort -u (append)"
    floor_new, floor_append = "d-a I/O floor (new)", "d-b I/O floor (append)"
    tenth, one_cpu = "a/10 dromel new, N/10 list", "a1  dromel new, one CPU"
    base_new, base_append = "a0  baseline new", "b0  baseline append"
    base_one_cpu = "a01 baseline new, one CPU"
    lists_1, lists_20 = "e1  dromel -a, 1 list", "e20 dromel -a, 20 lists"
    cases = {new: bench.dromel_new(bench.new_dir), append: bench.dromel_append(),
             lists_1: bench.dromel_append_lists(1), lists_20: bench.dromel_append_lists(20)}
    if with_sort:
        cases[sort_new] = bench.gnu_sort(bench.tsv, bench.sort_out)
        cases[sort_append] = bench.gnu_sort(bench.tsv_append, bench.sort_append_out)
    cases[floor_new] = bench.io_floor(with_list=True)
    cases[floor_append] = bench.io_floor(with_list=False)
    cases[tenth] = bench.dromel_new(bench.new_tenth_dir)
    if with_taskset:
        cases[one_cpu] = bench.dromel_new(bench.new_dir, cpus="0")
    if args.baseline:
        baseline = os.path.abspath(args.baseline)
        cases[base_new] = bench.dromel_new(bench.new_dir, dromel=baseline)
        cases[base_append] = bench.dromel_append(dromel=baseline)
        if with_taskset:
            # Both on the same CPU: on a busy machine one pinned CPU is slower than any free one.
            cases[base_one_cpu] = bench.dromel_new(bench.new_dir, dromel=baseline, cpus="0")

    # Untimed first runs: they warm the page cache, measure peak memory and leave the files
    # that the append case and the floors start from.
    have_time = os.access("/usr/bin/time", os.X_OK)
    rss = {}
    prepare, command = cases[new]
    prepare()
    if have_time:
        rss["a"] = peak_rss_bytes(command)
    else:
        command()
    copy_durably(os.path.join(bench.new_dir, "DROMEL.DAT"), bench.base_dat)
    prepare, command = cases[append]
    prepare()
    if have_time:
        rss["b"] = peak_rss_bytes(command)
    else:
        command()
    if with_sort:
        for name in (sort_new, sort_append):
            prepare, command = cases[name]
            prepare()
            command()

    # Both dromel and sort -u keep one record per key and numeric value.
    dat_size = os.path.getsize(bench.base_dat)
    records_new = record_count(bench.base_dat)
    records_append = record_count(os.path.join(bench.append_dir, "DROMEL.DAT"))

    names = list(cases)
    samples = {name: [] for name in names}
    for round_index in range(args.rounds):
        order = names[round_index % len(names):] + names[:round_index % len(names)]
        for name in order:
            samples[name].append(timed(cases[name]))
        print(f"round {round_index + 1}/{args.rounds}: "
              + ", ".join(f"{name.split()[0]} {samples[name][-1]:.3f}" for name in names), flush=True)
    median = {name: statistics.median(samples[name]) for name in names}

    print()
    for label, value in machine_info(bench.work):
        print(f"{label:16} {value}")
    print(f"{'values':16} {args.values} in the list, 1000 appended, {args.rounds} rounds")
    print(f"{'DROMEL.DAT':16} {dat_size} bytes after (a)")
    print()
    print(f"{'case':28} {'median s':>10} {'min s':>10} {'max s':>10}")
    for name in names:
        print(f"{name:28} {median[name]:10.3f} {min(samples[name]):10.3f} {max(samples[name]):10.3f}")
    print()

    size = f"{args.values // 1_000_000}M" if args.values % 1_000_000 == 0 else str(args.values)
    tenth_size = (f"{args.values // 10_000_000}M" if args.values % 10_000_000 == 0
                  else str(args.values // 10))
    checks = [
        ("(a) / (d-a)", median[new] / median[floor_new], 1.5 if large else 1.3),
        ("(b) / (d-b)", median[append] / median[floor_append], 1.3 if large else 1.2),
        # Twenty lists in one run pay one rewrite, as one list does.
        ("(e20) / (e1)", median[lists_20] / median[lists_1], 1.3),
    ]
    if with_sort:
        checks += [
            ("(a) / (c-a)", median[new] / median[sort_new], 0.1),
            ("(b) / (c-b)", median[append] / median[sort_append], 0.3),
        ]
    if args.baseline:
        checks += [
            ("(a) / (a0)", median[new] / median[base_new], 1.0),
            ("(b) / (b0)", median[append] / median[base_append], 1.0),
        ]
        if with_taskset:
            checks.append(("(a1) one CPU / (a0)", median[one_cpu] / median[base_new], 1.05))
            checks.append(("(a1) / (a01), one CPU each", median[one_cpu] / median[base_one_cpu], 1.05))
    if "a" in rss:
        checks.append(("peak RSS(a) / DROMEL.DAT", rss["a"] / dat_size, 0.5))
    checks.append((f"time({size}) / time({tenth_size})", median[new] / median[tenth], 10.5))
    print(f"{'ratio':30} {'measured':>9} {'target':>8}")
    for label, value, target in checks:
        print(f"{label:30} {value:9.3f} {'<= ' + str(target):>8}  {'PASS' if value <= target else 'FAIL'}")
    print()
    if rss:
        print(f"peak RSS (a) {rss['a'] / (1 << 20):.1f} MiB, (b) {rss['b'] / (1 << 20):.1f} MiB")
    else:
        print("peak RSS not measured: /usr/bin/time is missing (apt-get install time)")
    if with_sort:
        for label, records, out in (("(a)", records_new, bench.sort_out),
                                    ("(b)", records_append, bench.sort_append_out)):
            lines = count_lines(out)
            verdict = "match" if records == lines else "MISMATCH"
            print(f"records after {label}: DROMEL.DAT {records}, sort -u {lines} lines: {verdict}")


if __name__ == "__main__":
    main()
