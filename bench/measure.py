#!/usr/bin/env python3
"""Times dromel, GNU sort and the durable I/O floors on the files bench/run.sh prepared.

Every round runs every case once, in an order rotated from round to round, so that a slow
moment of the machine spreads over all cases instead of landing on one. Between cases the
page cache is synced outside the timing, so no case pays for the write-back of another.
"""

import argparse
import hashlib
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


def drop_from_cache(path):
    """Leaves none of the file's pages in the page cache, as if the machine had not read it."""
    with open(path, "rb") as f:
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def can_drop_from_cache():
    return hasattr(os, "posix_fadvise") and sys.platform.startswith("linux")


class Shapes:
    """The shapes of data the ordinary list has not: one key of all the values, a header line
    before each value (of one key, or each of its own key), an old file whose keys carry bytes
    after their zero byte, ten thousand lists of one value, the dump's --list and --key, and the
    old file read from a cold cache. Each case beside its reference, for each build timed."""

    SMALL_LISTS = 10000

    def __init__(self, bench, gen, values):
        self.bench, self.gen, self.values = bench, gen, values
        self.work = os.path.join(bench.work, "shapes")
        self.dirs = {name: os.path.join(self.work, name)
                     for name in ("one_key", "header_one_key", "header_distinct", "remnants", "clean",
                                  "small_lists", "cold", "dump")}

    def prepare_files(self):
        for folder in self.dirs.values():
            os.makedirs(folder, exist_ok=True)
        for name, shape in (("one_key", "one-key"), ("header_one_key", "header-per-value"),
                            ("header_distinct", "distinct-keys"), ("clean", "short-keys")):
            list_path = os.path.join(self.dirs[name], "LIST.TXT")
            if not os.path.exists(list_path):
                run_checked([self.gen, str(self.values), list_path, os.devnull, "--shape", shape])
        # The old files to append to: the short keys' file as it is, and with remnants.
        self.clean_dat = os.path.join(self.work, "clean.dat")
        self.remnants_dat = os.path.join(self.work, "remnants.dat")
        if not os.path.exists(self.remnants_dat):
            remove(os.path.join(self.dirs["clean"], "DROMEL.DAT"))
            run_checked([self.bench.dromel, "-n", "-q", "LIST.TXT"], cwd=self.dirs["clean"], stdout=subprocess.DEVNULL)
            shutil.move(os.path.join(self.dirs["clean"], "DROMEL.DAT"), self.clean_dat)
            run_checked([self.gen, "--remnants", self.clean_dat, self.remnants_dat])
        for name in ("remnants", "clean", "cold"):
            shutil.copyfile(os.path.join(self.bench.append_dir, "ADD.TXT"), os.path.join(self.dirs[name], "ADD.TXT"))
        # One key's file, for --key.
        self.one_key_dat = os.path.join(self.work, "one_key.dat")
        if not os.path.exists(self.one_key_dat):
            remove(os.path.join(self.dirs["one_key"], "DROMEL.DAT"))
            run_checked([self.bench.dromel, "-n", "-q", "LIST.TXT"], cwd=self.dirs["one_key"], stdout=subprocess.DEVNULL)
            shutil.copyfile(os.path.join(self.dirs["one_key"], "DROMEL.DAT"), self.one_key_dat)
        with open(self.one_key_dat, "rb") as f:
            self.one_key = f.read(13).split(b"\0")[0].decode()
        self.small_lists = [f"L{i:05d}.TXT" for i in range(self.SMALL_LISTS)]
        for i, name in enumerate(self.small_lists):
            path = os.path.join(self.dirs["small_lists"], name)
            if not os.path.exists(path):
                with open(path, "w") as f:
                    f.write(f"K{i % 997:05d} MAIN small list\n {i}.5\n")

    @staticmethod
    def run_case(folder, argv, prepare=None, cpus=None):
        pin = ("taskset", "-c", cpus) if cpus else ()

        def command(wrap=(), keep=None):
            if keep is None:
                run_checked([*wrap, *pin, *argv], cwd=folder, stdout=subprocess.DEVNULL)
                return
            # The untimed run keeps what the tool wrote, for comparing builds.
            with open(keep + ".out", "wb") as out, open(keep + ".err", "wb") as err:
                status = subprocess.run([*wrap, *pin, *argv], cwd=folder, stdout=out, stderr=err).returncode
            with open(keep + ".status", "w") as f:
                f.write(f"{status}\n")
        return (prepare or (lambda: None)), command

    def cases(self, dromel, tag, with_taskset):
        """The cases for one build: `tag` ends every name, '' for the build measured."""
        dump = os.path.join(os.path.dirname(dromel), "dromel-dump")
        d = self.dirs
        fresh = lambda folder: (lambda: remove(os.path.join(folder, "DROMEL.DAT")))

        def copy_of(source, folder, cold=False):
            def prepare():
                target = os.path.join(folder, "DROMEL.DAT")
                copy_durably(source, target)
                if cold:
                    drop_from_cache(target)
            return prepare

        def cold_file(path):
            return lambda: drop_from_cache(path)

        base_dat = self.bench.base_dat
        cases = {
            f"s1{tag}  one key, new": self.run_case(d["one_key"], [dromel, "-n", "-q", "LIST.TXT"], fresh(d["one_key"])),
            f"s2{tag}  header a value, one key": self.run_case(d["header_one_key"], [dromel, "-n", "-q", "LIST.TXT"],
                                                              fresh(d["header_one_key"])),
            f"s3{tag}  header a value, distinct": self.run_case(d["header_distinct"], [dromel, "-n", "-q", "LIST.TXT"],
                                                               fresh(d["header_distinct"])),
            f"s4{tag}  append, remnants": self.run_case(d["remnants"], [dromel, "-a", "-q", "ADD.TXT"],
                                                       copy_of(self.remnants_dat, d["remnants"])),
            f"s4c{tag} append, the same clean": self.run_case(d["clean"], [dromel, "-a", "-q", "ADD.TXT"],
                                                             copy_of(self.clean_dat, d["clean"])),
            f"s5{tag}  10,000 lists of a value": self.run_case(d["small_lists"], [dromel, "-n", "-q", "--", *self.small_lists],
                                                              fresh(d["small_lists"])),
            f"s6{tag}  dump --list": self.run_case(d["dump"], [dump, "--list", base_dat]),
            f"s6c{tag} dump --csv": self.run_case(d["dump"], [dump, "--csv", base_dat]),
            f"s7{tag}  dump --csv --key": self.run_case(d["dump"], [dump, "--csv", "--key", self.one_key, self.one_key_dat]),
            f"s7c{tag} dump --csv, one key's file": self.run_case(d["dump"], [dump, "--csv", self.one_key_dat]),
        }
        if with_taskset:
            cases[f"s5{tag}  ... on 1 CPU"] = self.run_case(d["small_lists"], [dromel, "-n", "-q", "--", *self.small_lists],
                                                           fresh(d["small_lists"]), cpus="0")
            cases[f"s5{tag}  ... on 2 CPUs"] = self.run_case(d["small_lists"], [dromel, "-n", "-q", "--", *self.small_lists],
                                                            fresh(d["small_lists"]), cpus="0,1")
        if can_drop_from_cache():
            cold_dat = os.path.join(d["cold"], "DROMEL.DAT")
            cases[f"f1{tag}  append, cold"] = self.run_case(d["cold"], [dromel, "-a", "-q", "ADD.TXT"],
                                                           copy_of(base_dat, d["cold"], cold=True))
            cases[f"f2{tag}  dump --check, cold"] = self.run_case(d["dump"], [dump, "--check", base_dat], cold_file(base_dat))
            cases[f"f2w{tag} dump --check, warm"] = self.run_case(d["dump"], [dump, "--check", base_dat])
            if with_taskset:
                cases[f"f1{tag}  ... on 1 CPU"] = self.run_case(d["cold"], [dromel, "-a", "-q", "ADD.TXT"],
                                                               copy_of(base_dat, d["cold"], cold=True), cpus="0")
                cases[f"f1w{tag} append warm, 1 CPU"] = self.run_case(d["cold"], [dromel, "-a", "-q", "ADD.TXT"],
                                                                     copy_of(base_dat, d["cold"]), cpus="0")
        return cases

    def reference_cases(self):
        cases = {}
        if can_drop_from_cache():
            base_dat = self.bench.base_dat
            cases["f0   cat, cold"] = self.run_case(self.work, ["cat", base_dat], lambda: drop_from_cache(base_dat))
        return cases


def peak_rss_bytes(command, **kwargs):
    """Runs a case under /usr/bin/time -v and returns its maximum resident set size."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"dromel-bench-rss.{os.getpid()}")
    command(wrap=("/usr/bin/time", "-v", "-o", report), **kwargs)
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


def case_folder(shapes, name):
    """The folder whose DROMEL.DAT a shape's case writes, or None for the dump's cases."""
    code = name.split()[0].rstrip("0")
    folders = {"s1": "one_key", "s2": "header_one_key", "s3": "header_distinct", "s4": "remnants",
               "s4c": "clean", "s5": "small_lists", "f1": "cold", "f1w": "cold"}
    return shapes.dirs[folders[code]] if code in folders else None


def kept_digest(keep, folder):
    """A digest of what a case's run wrote: its output, messages and status, and DROMEL.DAT."""
    digest = hashlib.sha256()
    paths = [keep + ".out", keep + ".err", keep + ".status"]
    if folder:
        paths.append(os.path.join(folder, "DROMEL.DAT"))
    for path in paths:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 24), b""):
                digest.update(chunk)
        digest.update(b"\0")
    for path in paths[:3]:
        os.remove(path)
    return digest.hexdigest()


def report_shapes(shapes, median, rss, outputs, new, append, with_baseline):
    """The shapes' ratios to their references, against the targets, and the builds compared."""
    def find(code, tag="", words=""):
        for name in median:
            if name.split()[0] == code + tag and words in name:
                return name
        return None

    def size_of(code):
        folder = case_folder(shapes, find(code))
        return os.path.getsize(os.path.join(folder, "DROMEL.DAT"))

    rows = []
    for tag, build in (("", "this build"), ("0", "baseline")):
        if tag and not with_baseline:
            continue
        m = lambda code, words="": median[find(code, tag, words)]
        ordinary = median[new] if not tag else median.get(find("a0")) or median[new]
        warm_append = median[append] if not tag else median.get(find("b0")) or median[append]
        rows.append((build, "s1 one key / (a)", m("s1") / ordinary, 2.0))
        rows.append((build, "s2 header a value, one key / (a)", m("s2") / ordinary, 2.0))
        rows.append((build, "s3 header a value, distinct / (a)", m("s3") / ordinary, 2.0))
        for code in ("s1", "s2", "s3"):
            if find(code, tag) in rss:
                rows.append((build, f"{code} peak RSS / its DROMEL.DAT", rss[find(code, tag)] / size_of(code), 1.0))
        rows.append((build, "s4 remnants / s4c clean", m("s4") / m("s4c"), 1.5))
        rows.append((build, "s5 10,000 lists, s", m("s5", "lists"), 0.15))
        for words in ("1 CPU", "2 CPUs"):
            if find("s5", tag, words):
                rows.append((build, f"s5 ... on {words}, s", m("s5", words), 0.15))
        rows.append((build, "s6 --list / s6c --csv", m("s6") / m("s6c"), 3.0))
        rows.append((build, "s7 --csv --key / s7c --csv", m("s7") / m("s7c"), 1.5))
        if find("s7", tag) in rss:
            rows.append((build, "s7 peak RSS / s7c's", rss[find("s7", tag)] / rss[find("s7c", tag)], 1.0))
        cold_read = median.get("f0   cat, cold")
        if cold_read:
            rows.append((build, "f1 cold append - (b), in cold reads",
                         (m("f1", "cold") - warm_append) / cold_read, 1.5))
            if find("f1", tag, "1 CPU"):
                rows.append((build, "f1 ... on 1 CPU - f1w, in cold reads",
                             (m("f1", "1 CPU") - m("f1w")) / cold_read, 1.5))
            rows.append((build, "f2 --check cold - f2w, in cold reads", (m("f2") - m("f2w")) / cold_read, 1.5))
    print(f"{'shape':14} {'ratio':40} {'measured':>9} {'target':>8}")
    for build, label, value, target in rows:
        print(f"{build:14} {label:40} {value:9.3f} {'<= ' + str(target):>8}  {'PASS' if value <= target else 'FAIL'}")
    if with_baseline:
        alike = [name for name in outputs if not name.split()[0].endswith("0")]
        for name in alike:
            code = name.split()[0]
            other = next((n for n in outputs if n.split()[0] == code + "0" and n.split()[1:] == name.split()[1:]), None)
            if other:
                verdict = "identical" if outputs[name] == outputs[other] else "DIFFERENT"
                print(f"{name:40} and baseline: DROMEL.DAT, output, messages, status {verdict}")
    for name in rss:
        print(f"peak RSS {name:36} {rss[name] / (1 << 20):9.1f} MiB")
    print()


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
    parser.add_argument("--gen", help="the list generator, for the shapes of data; none leaves them out")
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

    # The shapes, each case's first run untimed: peak memory, and what it wrote, compared
    # between the builds.
    shapes = None
    shape_rss, shape_outputs = {}, {}
    if args.gen:
        shapes = Shapes(bench, os.path.abspath(args.gen), args.values)
        shapes.prepare_files()
        builds = [("", bench.dromel)] + ([("0", os.path.abspath(args.baseline))] if args.baseline else [])
        for tag, dromel in builds:
            for name, case in shapes.cases(dromel, tag, with_taskset).items():
                cases[name] = case
                keep = os.path.join(shapes.work, "kept")
                prepare, command = case
                prepare()
                if have_time:
                    shape_rss[name] = peak_rss_bytes(command, keep=keep)
                else:
                    command(keep=keep)
                shape_outputs[name] = kept_digest(keep, case_folder(shapes, name))
        cases.update(shapes.reference_cases())
        if not can_drop_from_cache():
            print("note: the page cache cannot be emptied of a file here (no posix_fadvise), "
                  "so the cold cases are left out")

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
    if shapes:
        report_shapes(shapes, median, shape_rss, shape_outputs, new, append, bool(args.baseline))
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
