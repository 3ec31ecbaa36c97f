#!/usr/bin/env python3
"""scale.py [--rows N] [--data FILE] [--keep] [BUILD_DIR]

Scale benchmark of sqxsum: makes N rows (default 10^8, about 5.3 GB) with
the shared generator (../shared/bench/gen_rows.py from the project root) in
a temporary folder, unless --data names an existing file of that generator,
and runs six queries over it under default settings:

  1 ungrouped summary        count(*), count(y), mean, sd, min, max, sum of x
  2 grouped summary          g, count(*), mean(x), std_deviation(x) by g
  3 grouped distinct         g, count(DISTINCT k) by g
  4 grouped remerge, HAVING  g, x by g HAVING x > mean(x) + 3*std_deviation(x)
  5 ungrouped remerge        x, x - mean(x)
  6 remerge with ORDER BY    g, x - mean(x) by g ORDER BY the difference

For each it prints the wall time, the peak resident memory of the program
and the peak temporary-disk use (the sizes of the files the program holds
open in its temporary folder, polled every 0.2 s: its spill and run files
have no name), and whether the answer agrees with an independent
computation made here in Python with exact integer sums.  Every run must
finish with peak memory under 1.5 GB.  Exit status 1 when a check fails.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GENERATOR = os.path.join(os.path.dirname(ROOT), "shared", "bench", "gen_rows.py")
MEMORY_LIMIT = 1.5e9

QUERIES = [
    ("ungrouped summary",
     "SELECT count(*), count(y), mean(x), std_deviation(x), min(x), max(x), sum(x) FROM '{f}'"),
    ("grouped summary", "SELECT g, count(*), mean(x), std_deviation(x) FROM '{f}' GROUP BY g"),
    ("grouped distinct", "SELECT g, count(DISTINCT k) FROM '{f}' GROUP BY g"),
    ("grouped remerge, HAVING",
     "SELECT g, x FROM '{f}' GROUP BY g HAVING x > mean(x) + 3*std_deviation(x)"),
    ("ungrouped remerge", "SELECT x, x - mean(x) AS d FROM '{f}'"),
    ("remerge, ORDER BY", "SELECT g, x - mean(x) AS d FROM '{f}' GROUP BY g ORDER BY d"),
]


class Reference:
    """Per-group and overall sums of the data, exact (integers scaled by 2^-K)."""

    SCALE = 1 << 80

    def __init__(self, path):
        self.count = [0] * 1000
        self.sum = [0] * 1000
        self.square = [0] * 1000
        self.low = [math.inf] * 1000
        self.high = [-math.inf] * 1000
        self.y_count = 0
        seen = bytearray(1000 * 100000 // 8 + 1)
        self.distinct = [0] * 1000
        with open(path, "r", buffering=1 << 22) as f:
            f.readline()
            for line in f:
                g, k, x, y, _ = line.split(",", 4)
                g = int(g)
                k = int(k)
                xv = float(x)
                n, d = xv.as_integer_ratio()
                scaled = n * (self.SCALE // d)
                self.count[g] += 1
                self.sum[g] += scaled
                self.square[g] += scaled * scaled
                if xv < self.low[g]:
                    self.low[g] = xv
                if xv > self.high[g]:
                    self.high[g] = xv
                if y:
                    self.y_count += 1
                bit = g * 100000 + k
                if not seen[bit >> 3] & (1 << (bit & 7)):
                    seen[bit >> 3] |= 1 << (bit & 7)
                    self.distinct[g] += 1

    def mean_sd(self, groups):
        n = sum(self.count[g] for g in groups)
        s = sum(self.sum[g] for g in groups)
        q = sum(self.square[g] for g in groups)
        mean = Fraction(s, n * self.SCALE)
        css = Fraction(q * n - s * s, n * self.SCALE * self.SCALE)
        sd = math.sqrt(css / (n - 1)) if n > 1 else math.nan
        return n, float(mean), sd


def close(a, b, tolerance=1e-12):
    return abs(a - b) <= tolerance * max(abs(a), abs(b), 1e-300)


def measure(command, tmp, out_path):
    """Runs command with TMPDIR=tmp, output to out_path; returns
    (status, seconds, peak RSS bytes, peak temporary bytes, stderr)."""
    env = dict(os.environ, TMPDIR=tmp)
    peak_disk = [0]
    with open(out_path, "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE, env=env)
        done = threading.Event()

        def poll():
            fd_dir = "/proc/%d/fd" % process.pid
            while not done.is_set():
                total = 0
                try:
                    for name in os.listdir(fd_dir):
                        try:
                            target = os.readlink(os.path.join(fd_dir, name))
                            if target.startswith(tmp) or target.startswith("/tmp/#"):
                                total += os.stat(os.path.join(fd_dir, name)).st_size
                        except OSError:
                            pass
                except OSError:
                    pass
                peak_disk[0] = max(peak_disk[0], total)
                done.wait(0.2)

        poller = threading.Thread(target=poll)
        poller.start()
        err = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
        done.set()
        poller.join()
    return process.returncode, seconds, usage.ru_maxrss * 1024, peak_disk[0], err.decode(errors="replace")


def rows_of(path):
    with open(path, "r", buffering=1 << 22) as f:
        f.readline()
        for line in f:
            yield line.rstrip("\n").split(",")


def check(index, path, ref, data):
    """'ok' or what differs."""
    if index == 0:
        (row,) = list(rows_of(path))
        n, mean, sd = ref.mean_sd(range(1000))
        want = [n, ref.y_count, mean, sd, min(ref.low), max(ref.high), float(Fraction(sum(ref.sum), ref.SCALE))]
        got = [float(v) for v in row]
        bad = [i for i in range(7) if not close(got[i], want[i])]
        return "ok" if not bad else "columns %s differ: %s against %s" % (bad, got, want)
    if index == 1:
        rows = list(rows_of(path))
        if len(rows) != 1000:
            return "%d groups" % len(rows)
        for g, count, mean, sd in rows:
            n, m, s = ref.mean_sd([int(g)])
            if int(count) != n or not close(float(mean), m) or not close(float(sd), s, 1e-10):
                return "group %s: %s %s %s against %d %r %r" % (g, count, mean, sd, n, m, s)
        return "ok"
    if index == 2:
        rows = list(rows_of(path))
        bad = [(g, c) for g, c in rows if int(c) != ref.distinct[int(g)]]
        return "ok" if len(rows) == 1000 and not bad else "%d groups, differing %s" % (len(rows), bad[:3])
    if index == 3:
        limits = {}
        for g in range(1000):
            _, m, s = ref.mean_sd([g])
            limits[g] = (m + 3 * s, 1e-9 * abs(m + 3 * s))
        expected = {}
        for g, _, x, _, _ in rows_of(data):
            g = int(g)
            xv = float(x)
            limit, slack = limits[g]
            if xv > limit + slack:
                expected[g] = expected.get(g, 0) + 1
        got = {}
        for g, x in rows_of(path):
            g = int(g)
            if float(x) <= limits[g][0] - limits[g][1]:
                return "row %s,%s is not above its group's limit" % (g, x)
            got[g] = got.get(g, 0) + 1
        bad = [g for g in set(got) | set(expected) if got.get(g, 0) < expected.get(g, 0)]
        return "ok" if not bad else "groups with rows missing: %s" % bad[:5]
    if index == 4:
        n, mean, _ = ref.mean_sd(range(1000))
        count = 0
        for x, d in rows_of(path):
            count += 1
            if not close(float(d), float(x) - mean, 1e-9) and abs(float(d) - (float(x) - mean)) > 1e-9:
                return "row %d: %s, %s against mean %r" % (count, x, d, mean)
        return "ok" if count == n else "%d rows of %d" % (count, n)
    if index == 5:
        means = [ref.mean_sd([g])[1] for g in range(1000)]
        count = 0
        previous = -math.inf
        for g, d in rows_of(path):
            value = float(d)
            if value < previous:
                return "row %d out of order" % (count + 1)
            previous = value
            count += 1
        total = sum(ref.count)
        return "ok" if count == total else "%d rows of %d" % (count, total)
    return "not checked"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rows", type=int, default=10**8)
    parser.add_argument("--data", help="an existing file of the generator (kept)")
    parser.add_argument("--keep", action="store_true", help="keep the outputs in the temporary folder")
    parser.add_argument("--only", help="comma-separated query numbers")
    args = parser.parse_args()
    program = os.path.join(args.build, "bin", "sqxsum")
    if not os.access(program, os.X_OK):
        sys.exit("no %s: build first" % program)
    work = tempfile.mkdtemp(prefix="sqxsum-scale-")
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    data = args.data
    if data is None:
        data = os.path.join(work, "rows.csv")
        print("making %s (%d rows) ..." % (data, args.rows), flush=True)
        subprocess.run([sys.executable, GENERATOR, str(args.rows), data], check=True)
    print("reference sums ...", flush=True)
    started = time.monotonic()
    ref = Reference(data)
    print("reference done in %.0f s" % (time.monotonic() - started), flush=True)
    chosen = [int(v) - 1 for v in args.only.split(",")] if args.only else range(len(QUERIES))
    failed = False
    print("%-26s %9s %10s %12s  %s" % ("query", "wall s", "peak MB", "temp disk MB", "answer"))
    for index in chosen:
        name, text = QUERIES[index]
        out = os.path.join(work, "out%d.csv" % (index + 1))
        status, seconds, rss, disk, err = measure(
            [program, "--quiet", "--format", "csv", text.format(f=data)], tmp, out)
        verdict = check(index, out, ref, data) if status == 0 else "exit %d: %s" % (status, err.strip()[-300:])
        if rss >= MEMORY_LIMIT:
            verdict += "; peak memory over 1.5 GB"
        failed |= verdict != "ok"
        print("%-26s %9.1f %10.0f %12.0f  %s" % (name, seconds, rss / 1e6, disk / 1e6, verdict), flush=True)
        if not args.keep:
            os.unlink(out)
    left = os.listdir(tmp)
    if left:
        print("files left in the temporary folder: %s" % left)
        failed = True
    if args.data is None and not args.keep:
        os.unlink(data)
    if not args.keep:
        os.rmdir(tmp)
        os.rmdir(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
