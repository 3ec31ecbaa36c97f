#!/usr/bin/python3
"""Reference test of sqxsum's order, shape and association statistics:
reference.py PATH/TO/sqxsum

Each group of a small data set is one case (N of 0 to 5, ties, all
missing, constant values, large offsets); the program's values are checked
against a reference computed another way: order statistics and counts
exactly with fractions, moments as exact rationals, the t quantile of the
confidence limits from the closed forms for 1, 2 and 4 degrees of freedom.

p is taken as the decimal written (Fraction of its text), so 0.1 of 10
values reaches the first one.  Tolerances: order statistics and the mode exactly, the interpolated
quantile to 2 ulps of its bracketing values, moment statistics to 1e-12
relative, skewness and kurtosis (dimensionless, and near 0 the result of
cancellation) to 1e-12 of max(|value|, 1), confidence limits to 1e-12.
Exits 0 when everything agrees, 1 with a list of the differences.
"""
import csv
import io
import math
import os
import subprocess
import sys
import tempfile
from collections import Counter
from fractions import Fraction

PROGRAM = os.path.abspath(sys.argv[1])
failures = []

# group -> values of x (None: missing); y pairs with x for the two-column
# statistics.
GROUPS = {
    "n0": [],
    "allmissing": [None, None, None],
    "n1": [7],
    "n2": [3, 1],
    "n3": [2, 9, 4],
    "n4": [4, 1, 3, 2],
    "n5": [10, 2, 2, 7, 5],
    "ties": [5, 1, 5, 1, 3, None, 3],
    "constant": [2.5, 2.5, 2.5, 2.5, 2.5],
    "negzero": [0.0, -0.0, 1, 1],
    "offset": [1e9 + 0.5, 1e9 + 1.25, 1e9 + 0.75, 1e9 + 2.5, 1e9 + 0.125, None],
    "skewed": [1, 1, 1, 2, 2, 3, 10, 40],
    "n10": [10, 9, 8, 7, 6, 5, 4, 3, 2, 1],
    "n11": [0.5 * i for i in range(11)],
    # NIST StRD NumAcc4's shape: 1001 values 1e7 + 0.2, 0.1, 0.3, ...
    "numacc4": [10000000.2] + [10000000.1, 10000000.3] * 500,
    # near the ends of the double range: the sums and the powers of the
    # deviations overflow (or underflow) although the statistics exist
    "huge": [-1e308, 1.7e308, 1.5e308, -1.7976931348623157e308],
    "huge3": [1.7e308, 1.6e308, 1.65e308],
    "hugeskew": [1e200, 3e200, 2e200, 9e200, 4e200],
    "tiny": [1e-170, 3e-170, 2e-170, 5e-170, 4e-170],
}
Y = {
    "n2": [2, 5], "n3": [1, None, 8], "n4": [1, 3, 2, 5], "n5": [1, 1, 2, 3, 5],
    "ties": [2, 2, 3, 3, 4, 4, 5], "constant": [1, 2, 3, 4, 5], "offset": [1, 2, 4, 8, 16, 32],
    "skewed": [8, 7, 6, 5, 4, 3, 2, 1], "allmissing": [1, 2, 3], "n1": [4],
    "numacc4": [1e9 + (i % 7) * 0.25 for i in range(1001)],
    "huge": [1, 2, 4, 3], "huge3": [1.7e308, -1.7e308, 1e308], "hugeskew": [1, 2, 3, 5, 4],
    "tiny": [1e-160, 2e-160, 2e-160, 7e-160, 1e-160],
}
DOUBLE_MAX = Fraction(sys.float_info.max)


def to_float(v):
    """v as a double, None beyond the double range."""
    return None if abs(v) > DOUBLE_MAX else float(v)


def root(v):
    """The square root of a nonnegative rational, also beyond the double
    range (scaled by an exact power of 4)."""
    k = 0
    while v > 2 ** 1000:
        v /= 4 ** 100
        k += 100
    while 0 < v < Fraction(1, 2 ** 1000):
        v *= 4 ** 100
        k -= 100
    return math.sqrt(float(v)) * 2.0 ** k
CHARS = {"n3": ["b", "a", "b"], "ties": ["q", "p", "q", "p", "", "r", "r"], "n4": ["z", "y", "x", "w"]}


def fmt(v):
    return "" if v is None else repr(float(v))


def write_data(directory):
    lines = ["g,x,y,c"]
    for g, xs in GROUPS.items():
        ys = Y.get(g, [None] * len(xs))
        cs = CHARS.get(g, [""] * len(xs))
        for x, y, c in zip(xs, ys, cs):
            lines.append(f"{g},{fmt(x)},{fmt(y)},{c}")
    lines.append("pad,,,")  # keeps every column present in the file
    with open(os.path.join(directory, "d.csv"), "w") as f:
        f.write("\n".join(lines) + "\n")


def run(directory, query, options=()):
    result = subprocess.run([PROGRAM, "--quiet", "--format", "csv", *options, query], cwd=directory,
                            capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"{query}: status {result.returncode}: {result.stderr.strip()}")
        return []
    return list(csv.reader(io.StringIO(result.stdout)))


def number(cell):
    return None if cell == "." else float(cell)


def values(g, distinct=False):
    xs = sorted(Fraction(x) for x in GROUPS[g] if x is not None)
    if distinct:
        xs = sorted(set(xs))
    return xs


def quantile7(xs, p):
    if not xs:
        return None
    h = (len(xs) - 1) * Fraction(str(p))
    lo = math.floor(h)
    if lo + 1 >= len(xs):
        return xs[lo]
    return xs[lo] + (h - lo) * (xs[lo + 1] - xs[lo])


def quantile_disc(xs, p):
    if not xs:
        return None
    i = max(math.ceil(len(xs) * Fraction(str(p))), 1)
    return xs[i - 1]


def moments(xs):
    n = len(xs)
    mean = sum(xs) / n
    return [sum((x - mean) ** k for x in xs) / n for k in (2, 3, 4)]


def skewness(xs):
    n = len(xs)
    if n < 3 or len(set(xs)) == 1:
        return None
    m2, m3, _ = moments(xs)
    return math.sqrt(n * (n - 1)) / (n - 2) * math.copysign(math.sqrt(float(m3 * m3 / m2 ** 3)), 1 if m3 >= 0 else -1)


def kurtosis(xs):
    n = len(xs)
    if n < 4 or len(set(xs)) == 1:
        return None
    m2, _, m4 = moments(xs)
    g2 = m4 / (m2 * m2) - 3
    return float(((n + 1) * g2 + 6) * (n - 1) / ((n - 2) * (n - 3)))


def t_quantile(p, df):
    """Closed forms of Student's t quantile."""
    if df == 1:
        return math.tan(math.pi * (p - 0.5))
    if df == 2:
        return (2 * p - 1) / math.sqrt(2 * p * (1 - p))
    if df == 4:
        a = 4 * p * (1 - p)
        q = math.cos(math.acos(math.sqrt(a)) / 3) / math.sqrt(a)
        return math.copysign(2 * math.sqrt(q - 1), p - 0.5)
    return None


def mean_limit(xs, level, sign):
    n = len(xs)
    if n <= 1:
        return None
    t = t_quantile(1 - (1 - level) / 2, n - 1)
    if t is None:
        return "skip"
    mean = sum(xs) / n
    sd = root(sum((x - mean) ** 2 for x in xs) / (n - 1))
    return to_float(mean + sign * Fraction(t * sd / math.sqrt(n)))


def pairs(g):
    ys = Y.get(g, [None] * len(GROUPS[g]))
    return [(Fraction(x), Fraction(y)) for x, y in zip(GROUPS[g], ys) if x is not None and y is not None]


def covariance(g):
    ps = pairs(g)
    n = len(ps)
    if n < 2:
        return None
    mx = sum(x for x, _ in ps) / n
    my = sum(y for _, y in ps) / n
    return to_float(sum((x - mx) * (y - my) for x, y in ps) / (n - 1))


def correlation(g):
    ps = pairs(g)
    n = len(ps)
    if n < 2:
        return None
    mx = sum(x for x, _ in ps) / n
    my = sum(y for _, y in ps) / n
    sxx = sum((x - mx) ** 2 for x, _ in ps)
    syy = sum((y - my) ** 2 for _, y in ps)
    if sxx == 0 or syy == 0:
        return None
    sxy = sum((x - mx) * (y - my) for x, y in ps)
    return math.copysign(math.sqrt(float(sxy * sxy / (sxx * syy))), 1 if sxy >= 0 else -1)


def mode(g, character=False):
    items = CHARS.get(g, []) if character else [Fraction(x) for x in GROUPS[g] if x is not None]
    items = [v for v in items if v != ""]
    if not items:
        return None
    counts = Counter(items)
    best = max(counts.values())
    return min(v for v, c in counts.items() if c == best)


def check(name, g, got, want, tolerance):
    if want == "skip":
        return
    if want is None or got is None:
        if want is not None or got is not None:
            failures.append(f"{name} of group {g}: got {got}, want {want}")
        return
    want = float(want)
    if tolerance == "exact":
        ok = got == want
    elif isinstance(tolerance, tuple):  # ("unit", t): t of max(|want|, 1)
        ok = abs(got - want) <= tolerance[1] * max(abs(want), 1)
    else:
        ok = abs(got - want) <= tolerance * max(abs(want), 1e-300)
    if not ok:
        failures.append(f"{name} of group {g}: got {got!r}, want {want!r}")


def interpolation_ulps(xs, p):
    """2 ulps of the larger bracketing value of the interpolation."""
    if not xs:
        return 0
    h = (len(xs) - 1) * Fraction(str(p))
    lo = math.floor(h)
    hi = min(lo + 1, len(xs) - 1)
    scale = max(abs(float(xs[lo])), abs(float(xs[hi])))
    return 2 * math.ulp(scale) / max(abs(float(quantile7(xs, p))), 1e-300) if scale else 0


def main():
    with tempfile.TemporaryDirectory() as directory:
        write_data(directory)
        ps = [0, 0.1, 0.2, 0.25, 0.3, 0.5, 0.6, 0.7, 0.75, 0.9, 1]
        items = ["g", "median(x)", "median(DISTINCT x)"]
        for i, p in enumerate(ps):
            items += [f"quantile(x, {p})", f"quantile_disc(x, {p})", f"quantile_disc(DISTINCT x, {p})"]
        items += ["mode(x)", "skewness(x)", "kurtosis(x)", "skewness(DISTINCT x)", "covariance(x, y)",
                  "correlation(x, y)", "mean_lower(x)", "mean_upper(x)", "mean_lower(x, 0.5)",
                  "mean_upper(x, 0.99)", "mean_upper(DISTINCT x, 0.9)"]
        rows = run(directory, "SELECT " + ", ".join(items) + " FROM 'd.csv' GROUP BY g")
        seen = set()
        for row in rows[1:]:
            g = row[0]
            if g == "pad":
                continue
            seen.add(g)
            cells = [number(c) for c in row[1:]]
            xs, ds = values(g), values(g, True)
            k = 0

            def take():
                nonlocal k
                k += 1
                return cells[k - 1]

            check("median", g, take(), quantile7(xs, 0.5), 1e-15)
            check("median distinct", g, take(), quantile7(ds, 0.5), 1e-15)
            for p in ps:
                check(f"quantile {p}", g, take(), quantile7(xs, p), max(interpolation_ulps(xs, p), 1e-300))
                check(f"quantile_disc {p}", g, take(), quantile_disc(xs, p), "exact")
                check(f"quantile_disc distinct {p}", g, take(), quantile_disc(ds, p), "exact")
            check("mode", g, take(), mode(g), "exact")
            check("skewness", g, take(), skewness(xs), ("unit", 1e-12))
            check("kurtosis", g, take(), kurtosis(xs), ("unit", 1e-12))
            check("skewness distinct", g, take(), skewness(ds), ("unit", 1e-12))
            check("covariance", g, take(), covariance(g), 1e-12)
            check("correlation", g, take(), correlation(g), 1e-12)
            check("mean_lower", g, take(), mean_limit(xs, 0.95, -1), 1e-12)
            check("mean_upper", g, take(), mean_limit(xs, 0.95, 1), 1e-12)
            check("mean_lower 0.5", g, take(), mean_limit(xs, 0.5, -1), 1e-12)
            check("mean_upper 0.99", g, take(), mean_limit(xs, 0.99, 1), 1e-12)
            check("mean_upper distinct 0.9", g, take(), mean_limit(ds, 0.9, 1), 1e-12)
        missing = set(GROUPS) - seen - {"n0"}  # n0 has no rows, so no group
        if missing:
            failures.append(f"groups without a row: {sorted(missing)}")

        # The character mode: ties to the smallest value, blanks are missing.
        rows = run(directory, "SELECT g, mode(c), mode(DISTINCT c) FROM 'd.csv' GROUP BY g")
        for row in rows[1:]:
            g = row[0]
            want = mode(g, True)
            got = row[1].strip() or None
            if got != want:
                failures.append(f"character mode of group {g}: got {got!r}, want {want!r}")
            distinct_want = min((c for c in CHARS.get(g, []) if c), default=None)
            if (row[2].strip() or None) != distinct_want:
                failures.append(f"character mode(DISTINCT) of group {g}: got {row[2]!r}")

        # Ungrouped over all rows, and over no row at all.
        everything = sorted(Fraction(x) for xs in GROUPS.values() for x in xs if x is not None)
        rows = run(directory, "SELECT median(x), quantile_disc(x, 0.9), count(x) FROM 'd.csv'")
        if len(rows) == 2:
            check("ungrouped median", "*", number(rows[1][0]), quantile7(everything, 0.5), 1e-15)
            check("ungrouped quantile_disc", "*", number(rows[1][1]), quantile_disc(everything, 0.9), "exact")
        else:
            failures.append(f"ungrouped: {rows}")
        rows = run(directory, "SELECT median(x), mode(c), skewness(x), mean_upper(x), count(*) "
                              "FROM 'd.csv' WHERE x > 1e12 AND x < 1e13")
        if rows[1:] != [[".", "", ".", ".", "0"]]:
            failures.append(f"empty input: got {rows[1:]}")

        # A statistic beyond the double range is missing and a note names it
        # and its group, alike at every number of key ranges.
        query = ("SELECT g, covariance(x, y), mean_upper(x) FROM 'd.csv' "
                 "WHERE g = 'huge' OR g = 'huge3' GROUP BY g")
        for options in ((), ("--threads", "2")):
            result = subprocess.run([PROGRAM, "--format", "csv", *options, query], cwd=directory,
                                    capture_output=True, text=True,
                                    env=dict(os.environ, SQXSUM_RANGES="2") if options else None)
            cells = [row[1:] for row in csv.reader(io.StringIO(result.stdout))][1:]
            notes = [line for line in result.stderr.splitlines() if "375-500" in line]
            want = [f"The statistic {name} in the group {g} could not be formed and is set to missing."
                    for name, g in (("mean_upper(x)", "g=huge"), ("covariance(x, y)", "g=huge3"))]
            if (len(cells) != 2 or cells[0][1] != "." or cells[1][0] != "." or len(notes) != 2 or
                    any(not n.endswith(w) for w, n in zip(want, notes))):
                failures.append(f"not formed {options}: {result.stdout!r} {result.stderr!r}")

        # Groups larger than the memory allowed for their values: the values
        # go to a temporary file and the statistics stay exact.
        import random
        rng = random.Random(15)
        big = {"p": [rng.randrange(1000) / 8 for _ in range(6000)],
               "q": [rng.randrange(50) + 1e6 for _ in range(3001)]}
        with open(os.path.join(directory, "big.csv"), "w") as f:
            f.write("g,x\n")
            rows_out = [(g, x) for g, xs in big.items() for x in xs]
            rng.shuffle(rows_out)
            f.write("".join(f"{g},{x!r}\n" for g, x in rows_out))
        query = ("SELECT g, median(x), quantile(x, 0.9), quantile_disc(x, 0.37), mode(x), "
                 "median(DISTINCT x), skewness(x) FROM 'big.csv' GROUP BY g")
        for options in ((), ("--memory", "4K")):
            for row in run(directory, query, options)[1:]:
                g = row[0]
                xs = sorted(Fraction(x) for x in big[g])
                ds = sorted(set(xs))
                counts = Counter(xs)
                best = max(counts.values())
                got = [number(c) for c in row[1:]]
                label = f"{g} with {' '.join(options) or 'default memory'}"
                check("large median", label, got[0], quantile7(xs, 0.5), 1e-15)
                check("large quantile 0.9", label, got[1], quantile7(xs, 0.9), 1e-15)
                check("large quantile_disc 0.37", label, got[2], quantile_disc(xs, 0.37), "exact")
                check("large mode", label, got[3], min(v for v, c in counts.items() if c == best), "exact")
                check("large median distinct", label, got[4], quantile7(ds, 0.5), 1e-15)
                check("large skewness", label, got[5], skewness(xs), 1e-9)

    if failures:
        print("\n".join(failures))
        return 1
    print("all statistics agree with the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
