#!/usr/bin/python3
"""Differential test of sqxsum: differential.py PATH/TO/sqxsum

Generates a seeded data set, runs sqxsum over it (all seventeen statistics
grouped and ungrouped, DISTINCT within groups, a grouped remerge) and checks
every value against a reference computed another way: exact rational
arithmetic (fractions, statistics.variance over Fractions), math.sqrt of the
exact quantities, and scipy's Student t distribution.

Tolerances, from the error of double arithmetic (eps = 2**-52, n values):
  counts, minimum, maximum, moment count   exact
  sum, mean                                relative 1e-12 of the sum of |x|:
                                           n additions err by at most n*eps
                                           each, n*eps = 3e-13 here
  sums of squares, variance family         relative 1e-9: the corrected sum
                                           is formed from sums of the values
                                           less the first one, x0, as
                                           S2 - S1*S1/n, which loses at most
                                           1 + ((mean - x0)/sd)^2 times n*eps;
                                           the uncorrected sum is rebuilt from
                                           them with 2*x0*T, which loses up to
                                           (mean/sd)^2 <= 1000 times n*eps, so
                                           3e-10 at worst
  t probability                            relative 1e-6 (absolute 1e-300):
                                           t carries 1e-9, and p's relative
                                           sensitivity to t is about t^2
                                           (< 400 for the tests' t < 20)
Exits 0 when everything agrees, 1 with a list of the differences.
"""
import csv
import io
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
from fractions import Fraction

from scipy import stats

EPS = 2.0 ** -52
STATISTICS = ["row_count", "nonmissing_count", "missing_count", "mean", "std_deviation", "maximum",
              "minimum", "range", "sum", "variance", "uncorrected_ss", "corrected_ss",
              "coeff_of_variation", "std_error", "t_statistic", "t_probability", "moment_count"]


def make_data(path):
    r = random.Random(424242)
    rows = []
    for i in range(3000):
        g = r.choice(["alpha", "beta", "gamma", "delta"])
        x = "%.17g" % r.gauss(1000.0, 50.0)
        z = "%.12g" % r.gauss(0.1, 1.0)
        roll = r.random()
        if roll < 0.03:
            z = ""
        elif roll < 0.05:
            z = ".A"
        k = str(r.randint(0, 20))
        rows.append((g, x, z, k))
    rows.append(("single", "5", "7", "1"))            # one value: no variance
    rows.append(("nothing", "3", ".", "2"))           # z all missing
    rows.append(("nothing", "4", "", "2"))
    with open(path, "w", newline="\n") as f:
        f.write("g,x,z,k\n")
        for row in rows:
            f.write(",".join(row) + "\n")
    return rows


def run(program, directory, query):
    result = subprocess.run([program, "--quiet", "--format", "csv", query], cwd=directory,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("sqxsum failed (%d): %s\n%s" % (result.returncode, query, result.stderr))
    return list(csv.reader(io.StringIO(result.stdout)))


def value(text):
    if text.startswith("."):
        return None
    return float(text)


def reference(values, missing_count):
    """The seventeen statistics of a list of floats (nonmissing values)."""
    n = len(values)
    out = {"row_count": n + missing_count, "nonmissing_count": n, "missing_count": missing_count,
           "moment_count": n if n else None}
    if n == 0:
        for name in STATISTICS:
            out.setdefault(name, None)
        return out
    exact = [Fraction(v) for v in values]
    total = sum(exact)
    mean = total / n
    out["sum"] = float(total)
    out["mean"] = float(mean)
    out["maximum"] = max(values)
    out["minimum"] = min(values)
    out["range"] = float(Fraction(max(values)) - Fraction(min(values)))
    out["uncorrected_ss"] = float(sum(v * v for v in exact))
    out["corrected_ss"] = float(sum((v - mean) ** 2 for v in exact))
    for name in ["variance", "std_deviation", "coeff_of_variation", "std_error", "t_statistic", "t_probability"]:
        out[name] = None
    if n > 1:
        variance = statistics.variance(exact)  # exact, divisor n - 1
        sd = math.sqrt(variance)
        out["variance"] = float(variance)
        out["std_deviation"] = sd
        out["coeff_of_variation"] = 100.0 * sd / float(mean) if mean > 0 else None
        out["std_error"] = sd / math.sqrt(n)
        if sd > 0:
            t = float(mean) * math.sqrt(n) / sd
            out["t_statistic"] = t
            out["t_probability"] = float(2.0 * stats.t.sf(abs(t), n - 1))
    return out


def close(name, got, want, values):
    if want is None or got is None:
        return got is None and want is None
    if name in ("row_count", "nonmissing_count", "missing_count", "moment_count", "maximum", "minimum"):
        return got == want
    scale = sum(abs(v) for v in values) if values else abs(want)
    if name in ("sum", "mean", "range"):
        size = scale if name == "sum" else (scale / len(values) if values else abs(want))
        return abs(got - want) <= 1e-12 * max(size, abs(want))
    if name == "t_probability":
        return abs(got - want) <= 1e-6 * want + 1e-300
    return abs(got - want) <= 1e-9 * abs(want) + 1e-300


def main(argv):
    program = os.path.abspath(argv[1])
    problems = []
    with tempfile.TemporaryDirectory() as directory:
        rows = make_data(os.path.join(directory, "data.csv"))
        groups = sorted(set(row[0] for row in rows), key=lambda text: text.encode())

        def column_values(selected, index):
            present = [float(row[index]) for row in selected if not row[index].startswith(".") and row[index] != ""]
            return present, len(selected) - len(present)

        items = ", ".join("%s(%s)" % (s, c) for c in ("x", "z") for s in STATISTICS)
        for grouped in (True, False):
            query = "SELECT %s%s FROM 'data.csv'%s" % ("g, " if grouped else "", items,
                                                      " GROUP BY g" if grouped else "")
            output = run(program, directory, query)
            keys = groups if grouped else [None]
            if len(output) != len(keys) + 1:
                problems.append("%s: %d rows instead of %d" % (query[:40], len(output) - 1, len(keys)))
                continue
            for key, record in zip(keys, output[1:]):
                selected = [row for row in rows if key is None or row[0] == key]
                cells = record[1:] if grouped else record
                if grouped and record[0] != key:
                    problems.append("group %s out of order (found %s)" % (key, record[0]))
                position = 0
                for column, index in (("x", 1), ("z", 2)):
                    values, missing = column_values(selected, index)
                    want = reference(values, missing)
                    for name in STATISTICS:
                        got = value(cells[position])
                        position += 1
                        if not close(name, got, want[name], values):
                            problems.append("%s %s(%s): %r, reference %r" % (key or "all", name, column, got, want[name]))

        output = run(program, directory, "SELECT g, count(DISTINCT k), sum(DISTINCT k), mean(DISTINCT z), "
                                         "count(k) FROM 'data.csv' GROUP BY g")
        for key, record in zip(groups, output[1:]):
            selected = [row for row in rows if row[0] == key]
            distinct_k = set(int(row[3]) for row in selected)
            distinct_z = set(float(row[2]) for row in selected if row[2] not in ("", ".", ".A"))
            want = [len(distinct_k), sum(distinct_k),
                    float(sum(Fraction(v) for v in distinct_z) / len(distinct_z)) if distinct_z else None,
                    len(selected)]
            got = [value(cell) for cell in record[1:]]
            for i, (g_value, w_value) in enumerate(zip(got, want)):
                ok = (g_value is None and w_value is None) or (
                    g_value is not None and w_value is not None and abs(g_value - w_value) <= 1e-12 * abs(w_value))
                if not ok:
                    problems.append("distinct %s item %d: %r, reference %r" % (key, i, g_value, w_value))

        output = run(program, directory, "SELECT g, x, x - mean(x) AS d FROM 'data.csv' GROUP BY g")
        expected = []
        for key in groups:
            selected = [row for row in rows if row[0] == key]
            mean = sum(Fraction(row[1]) for row in selected) / len(selected)
            expected.extend((key, float(row[1]), float(Fraction(row[1]) - mean)) for row in selected)
        if len(output) - 1 != len(expected):
            problems.append("remerge: %d rows instead of %d" % (len(output) - 1, len(expected)))
        for record, (key, x, d) in zip(output[1:], expected):
            if record[0] != key or float(record[1]) != x or abs(float(record[2]) - d) > 1e-12 * abs(x):
                problems.append("remerge row %s: %r, reference %r" % (key, record, (key, x, d)))
                break

    if problems:
        print("%d differences:" % len(problems))
        for problem in problems[:50]:
            print("  " + problem)
        return 1
    print("all values agree with the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
