#!/usr/bin/python3
"""Differential test of sqxsum's quantiles, covariance and correlation
against PostgreSQL: pg_differential.py PATH/TO/sqxsum

Starts a private PostgreSQL server (initdb into a scratch folder; the
server a child process of this test, listening on a Unix socket in that
folder only; as root it runs as the `postgres` user, or `nobody`), loads
one seeded data set into it and into a CSV file, runs the same queries on
both sides and compares them group by group:

  sqxsum                       PostgreSQL
  quantile(x, p), median(x)    percentile_cont(p) WITHIN GROUP (ORDER BY x)
  quantile_disc(x, p)          percentile_disc(p) WITHIN GROUP (ORDER BY x)
  covariance(x, y)             covar_samp(x, y)
  correlation(x, y)            corr(x, y)
  f(DISTINCT x, ...)           the same over SELECT DISTINCT g, x
  missing ('.', '', '.A')      NULL

grouped (groups of 1 to 5000 rows, a few hundred small ones; sqxsum also
with the groups' values spilled to temporary files, which must give the
same rows) and ungrouped, and over no row at all.

The two sides agree on the definitions but not on how p enters the index
arithmetic.  PostgreSQL takes p as the double nearest the constant and
forms (N - 1) p and N p in double; sqxsum takes p as the decimal written.
So percentile_disc(0.07) of 100 values is the 8th (7.000000000000001
rounds up), quantile_disc(x, 0.07) the 7th, the smallest value whose
cumulative share 7/100 is at least 0.07.  The discrete quantile is
therefore compared exactly with percentile_disc where the two index rules
give the same row (computed from N and p below), and everywhere with the
definition itself, evaluated by PostgreSQL in exact numeric arithmetic: the
least x whose count of values <= x is at least N p.

Tolerances (u(v): the spacing of doubles at |v|, eps = 2^-52):
  percentile_disc, definition   exact (0 and -0 count as equal: both sides
                                sort them as one value, in either order)
  percentile_cont               4 u(max(|a|, |b|)) + 2 u(h) |b - a|, a and b
                                the values interpolated between at
                                h = (N - 1) p: each side forms a + f (b - a)
                                in double (1.5 u), and PostgreSQL's f, from
                                the double product of N - 1 and the double
                                nearest p, is off by up to u(h)
  corr                          16 eps absolute (r lies in [-1, 1]; each
                                side takes a handful of rounded steps from
                                the co-moments to r)
  covar_samp                    16 eps of sx sy, the scale the co-moment's
                                rounding errors take

A difference beyond those is settled against an exact reference computed
here with fractions: when sqxsum is within the tolerance of the exact value
and PostgreSQL is not, the difference is PostgreSQL's and is listed as a
note (its one-pass update of the co-moments leaves rounding noise for a
column of equal values that a double cannot hold exactly, and b - a
overflows for values near the ends of the double range); otherwise it is a
failure.  Exits 0 when everything agrees, 1 with the differences, 2 when
the server cannot be set up (the test fails; it never skips).
"""
import csv
import ctypes
import decimal
import glob
import io
import itertools
import math
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

PROGRAM = os.path.abspath(sys.argv[1])
EPS = 2.0 ** -52
PORT = 5439  # only names the socket file in the scratch folder

# The p of the quantiles, as written in both queries: the quartiles, the
# ends, and decimals whose products with N fall just above or below a whole
# number in double.
PS = ["0", "0.1", "0.25", "0.5", "0.75", "0.9", "1", "0.333", "0.3333333333333333", "0.07", "0.14",
      "0.57", "0.3", "0.7", "0.001", "0.999", "0.30000000000000004"]

# Faults of sqxsum found by this test and reported, by the p that shows
# them: their differences are listed, not failed, and the test fails once
# they stop showing, so that the entry is taken off.
KNOWN_FAULTS = {}
known = {p: [] for p in KNOWN_FAULTS}

failures = []
notes = []


# ---- the data set ---------------------------------------------------------------

def make_groups():
    """group -> list of (x, y), None for missing."""
    r = random.Random(20151)
    groups = {
        "one": [(4.5, 2.0)],
        "two": [(3.0, 1.0), (-1.0, 5.0)],
        "ties": [(5.0, 1.0), (1.0, 2.0), (5.0, 2.0), (1.0, 3.0), (3.0, 3.0), (3.0, 4.0), (3.0, 4.0),
                 (2.0, 5.0)],
        "missing": [(None, 1.0), (2.5, None), (7.0, 3.0), (None, None), (-1.0, 2.0), (4.0, 8.0),
                    (None, 6.0), (9.5, 1.0)],
        "allmissing": [(None, 1.0), (None, 2.0), (None, None)],
        "negative": [(-3.5, -2.0), (-1.0, -7.0), (-7.25, -1.5), (-0.5, -9.0), (-100.0, 30.0),
                     (-7.25, 4.0)],
        "zeros": [(0.0, 1.0), (-0.0, 2.0), (-0.0, 3.0), (0.0, 1.0), (1.0, -0.0), (-1.0, 0.0),
                  (-0.0, 5.0)],
        # a whole column of one value that a double holds only approximately
        "constant": [(0.1, float(i)) for i in range(10)],
        "yconstant": [(float(i * i), 2.5) for i in range(6)],
        "offset": [(1e9 + r.randrange(64) / 8, 1e6 - r.randrange(40) / 4) for _ in range(40)],
        "offset15": [(1e15 + r.randrange(-20, 20) / 4, float(r.randrange(9))) for _ in range(25)],
        "negoffset": [(-1e12 + r.randrange(1000) * 0.001, -1e12 - r.randrange(100) * 0.01)
                      for _ in range(30)],
        "hundred": [(float(r.randrange(60)), float(r.randrange(100))) for _ in range(100)],
        # steps b - a beyond the double range
        "extremes": [(-1e308, None), (1.7e308, None), (1.5e308, None), (-1.7976931348623157e308, None),
                     (1.6e308, None)],
        "big": [(round(r.gauss(50, 20), 3), round(r.gauss(0, 1), 6)) for _ in range(5000)],
    }
    groups["big"][17] = (None, 1.0)
    groups["big"][18] = (3.25, None)
    for i in range(300):  # many groups of 1 to 12 rows
        rows = []
        for _ in range(r.randint(1, 12)):
            x = float(r.randrange(-30, 30)) / 2 if r.random() > 0.1 else None
            y = x * 0.5 + r.randrange(5) if x is not None and r.random() > 0.1 else None
            rows.append((x, y))
        groups[f"m{i:03d}"] = rows
    return groups


MISSING_TOKENS = ["", ".", ".A"]


def write_fixtures(groups, directory):
    """The CSV sqxsum reads (missing in its three spellings) and PostgreSQL's
    COPY input (missing as NULL), rows interleaved across groups."""
    rows = [(g, x, y) for g, pairs in groups.items() for x, y in pairs]
    random.Random(7).shuffle(rows)
    ours, theirs = ["g,x,y"], ["g,x,y"]
    for i, (g, x, y) in enumerate(rows):
        def text(v, k):
            return MISSING_TOKENS[(i + k) % 3] if v is None else repr(v)
        ours.append(f"{g},{text(x, 0)},{text(y, 1)}")
        theirs.append(f"{g},{'' if x is None else repr(x)},{'' if y is None else repr(y)}")
    with open(os.path.join(directory, "d.csv"), "w") as f:
        f.write("\n".join(ours) + "\n")
    return "\n".join(theirs) + "\n"


# ---- the PostgreSQL server --------------------------------------------------------

class Unavailable(Exception):
    pass


def postgres_bin():
    """The folder of initdb, postgres and psql: $SQX_PG_BIN, Debian's
    /usr/lib/postgresql/VERSION/bin (the newest), or the PATH."""
    candidates = [os.environ.get("SQX_PG_BIN", "")]
    candidates += sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                         key=lambda d: [int(s) if s.isdigit() else 0 for s in d.split("/")], reverse=True)
    initdb = shutil.which("initdb")
    if initdb:
        candidates.append(os.path.dirname(initdb))
    for d in candidates:
        if d and all(os.access(os.path.join(d, t), os.X_OK) for t in ("initdb", "postgres", "psql")):
            return d
    raise Unavailable("no PostgreSQL server programs (initdb, postgres, psql) in $SQX_PG_BIN, "
                      "/usr/lib/postgresql/*/bin or the PATH; scripts/install-deps.sh installs them")


LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """In the server's process: a SIGQUIT (immediate shutdown) when this test
    goes away, however it ends."""
    PR_SET_PDEATHSIG = 1
    if LIBC.prctl(PR_SET_PDEATHSIG, int(signal.SIGQUIT), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


class Server:
    """A server of this test's own: its data folder and its Unix socket in
    the scratch folder, no TCP port, a child process of the test."""

    def __init__(self, scratch):
        self.bin = postgres_bin()
        self.home = os.path.join(scratch, "pg")
        self.data = os.path.join(self.home, "data")
        self.log = os.path.join(self.home, "server.log")
        self.process = None
        self.as_user = {}
        os.mkdir(self.home, 0o700)
        if os.geteuid() == 0:  # the server refuses to run as root
            user = None
            for name in ("postgres", "nobody"):
                try:
                    user = pwd.getpwnam(name)
                    break
                except KeyError:
                    pass
            if user is None:
                raise Unavailable("running as root and no unprivileged user (postgres, nobody) to run "
                                  "the server as")
            os.chmod(scratch, 0o711)
            os.chown(self.home, user.pw_uid, user.pw_gid)
            self.as_user = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
            self.hint = (f" (the server runs as {user.pw_name}: every folder above {scratch} must be "
                         "searchable by it)")
        else:
            self.hint = ""
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        self.env["LC_ALL"] = "C"

    def log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return "\nserver log:\n" + "".join(f.readlines()[-20:])
        except OSError:
            return ""

    def start(self):
        result = subprocess.run([os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "sqx",
                                 "--no-sync", "-E", "UTF8", "--locale=C"], capture_output=True, text=True,
                                env=self.env, cwd=self.home, timeout=120, **self.as_user)
        if result.returncode != 0:
            raise Unavailable(f"initdb failed (status {result.returncode}): {result.stderr.strip()}{self.hint}")
        with open(self.log, "w") as log:
            if self.as_user:
                os.chown(self.log, self.as_user["user"], self.as_user["group"])
            self.process = subprocess.Popen(
                [os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.home, "-p", str(PORT), "-c",
                 "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=10"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env, cwd=self.home,
                preexec_fn=die_with_parent, **self.as_user)
        for _ in range(600):  # up to 30 s
            if self.process.poll() is not None:
                raise Unavailable(f"the server exited at start (status {self.process.returncode})"
                                  f"{self.log_tail()}")
            if os.path.exists(os.path.join(self.home, f".s.PGSQL.{PORT}")):
                try:
                    self.query("SELECT 1")
                    return
                except Unavailable:
                    pass
            time.sleep(0.05)
        raise Unavailable(f"the server did not accept connections within 30 s{self.log_tail()}")

    def stop(self):
        """A fast shutdown of the server this test started, by its process id."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def query(self, sql, stdin=None):
        """Rows of a statement's result (header first), NULL as None."""
        result = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-h", self.home, "-p", str(PORT),
                                 "-U", "sqx", "-d", "postgres", "--csv", "-v", "ON_ERROR_STOP=1", "-c", sql],
                                input=stdin, capture_output=True, text=True, env=self.env, timeout=120)
        if result.returncode != 0:
            raise Unavailable(f"PostgreSQL: {sql[:160]}: {result.stderr.strip()}")
        return [[None if c == "" else c for c in row] for row in csv.reader(io.StringIO(result.stdout))]


# ---- the queries --------------------------------------------------------------------

def ours(distinct, grouped):
    d = "DISTINCT " if distinct else ""
    items = ["g"] if grouped else []
    items += [f"count({d}x)", f"median({d}x)"] + [f"quantile({d}x, {p})" for p in PS]
    items += [f"quantile_disc({d}x, {p})" for p in PS]
    if not distinct:
        items += ["covariance(x, y)", "correlation(x, y)"]
    return ", ".join(items)


def theirs(distinct, grouped):
    items = ["g"] if grouped else []
    items += ["count(x)", "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)"]
    items += [f"percentile_cont({p}) WITHIN GROUP (ORDER BY x)" for p in PS]
    items += [f"percentile_disc({p}) WITHIN GROUP (ORDER BY x)" for p in PS]
    if not distinct:
        items += ["covar_samp(x, y)", "corr(x, y)"]
    return ", ".join(items)


def source(distinct, grouped, where):
    """PostgreSQL's rows of the query, or their distinct values (within
    each group)."""
    base = f"(SELECT * FROM t WHERE {where}) t" if where else "t"
    if not distinct:
        return base
    return f"(SELECT DISTINCT g, x FROM {base}) s" if grouped else f"(SELECT DISTINCT x, '*' AS g FROM {base}) s"


def definition(distinct, grouped, where):
    """The discrete quantile by its definition, in exact numeric arithmetic:
    the least x whose count of values <= x (its peers included) is at least
    N p, with p the decimal written."""
    part = "PARTITION BY g " if grouped else ""
    items = ["g"] if grouped else []
    items += [f"min(x) FILTER (WHERE c >= n * {p}::numeric)" for p in PS]
    return (f"SELECT {', '.join(items)} FROM (SELECT g, x, count(x) OVER ({part}ORDER BY x) AS c, "
            f"count(x) OVER ({part.strip()}) AS n FROM {source(distinct, grouped, where)} WHERE x IS NOT NULL) w"
            + (" GROUP BY g" if grouped else ""))


def run_ours(directory, query, options=()):
    result = subprocess.run([PROGRAM, "--quiet", "--format", "csv", *options, query], cwd=directory,
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        failures.append(f"sqxsum: {query[:120]}...: status {result.returncode}: {result.stderr.strip()}")
        return []
    return [[None if c in (".", "") else c for c in row] for row in csv.reader(io.StringIO(result.stdout))]


def by_group(rows, grouped, label):
    if not rows:
        return {}
    body = rows[1:]
    if not grouped:
        if len(body) != 1:
            failures.append(f"{label}: {len(body)} rows for an ungrouped query")
        return {"*": body[0][:]} if body else {}
    return {row[0]: row[1:] for row in body}


# ---- exact references, for settling a difference -------------------------------------

def quantile_exact(xs, p):
    h = (len(xs) - 1) * Fraction(p)
    lo = math.floor(h)
    return xs[lo] if lo + 1 >= len(xs) else xs[lo] + (h - lo) * (xs[lo + 1] - xs[lo])


def comoments(pairs):
    n = len(pairs)
    mx = sum(x for x, _ in pairs) / n
    my = sum(y for _, y in pairs) / n
    return (n, sum((x - mx) ** 2 for x, _ in pairs), sum((y - my) ** 2 for _, y in pairs),
            sum((x - mx) * (y - my) for x, y in pairs))


def correlation_exact(pairs):
    if len(pairs) < 2:
        return None
    _, sxx, syy, sxy = comoments(pairs)
    if sxx == 0 or syy == 0:
        return None
    with decimal.localcontext() as c:
        c.prec = 40
        r = (decimal.Decimal(sxy.numerator) / decimal.Decimal(sxy.denominator)) / (
            (decimal.Decimal(sxx.numerator) / sxx.denominator) * (decimal.Decimal(syy.numerator) / syy.denominator)
        ).sqrt()
    return float(r)


def covariance_exact(pairs):
    if len(pairs) < 2:
        return None
    n, _, _, sxy = comoments(pairs)
    return float(sxy / (n - 1))


# ---- the comparison ------------------------------------------------------------------

def number(cell):
    return None if cell is None else float(cell)


def within(a, b, tolerance):
    """|a - b| <= tolerance, exactly (tolerances may exceed the double range)."""
    if a is None or b is None:
        return a is None and b is None
    if math.isnan(a) or math.isnan(b) or math.isinf(a) or math.isinf(b):
        return a == b
    return abs(Fraction(a) - Fraction(b)) <= tolerance


def index_rules_agree(n, p):
    """Whether PostgreSQL's double index ceil(N p) picks the row the decimal
    p picks."""
    binary = max(math.ceil(n * float(p)), 1)
    exact = max(math.ceil(n * Fraction(p)), 1)
    return binary == exact


def compare_group(label, ours_row, pg_row, definition_row, xs, pairs):
    """One group's row: xs its sorted nonmissing x (exact), pairs its (x, y)
    rows where both are present (exact, None when not compared)."""
    n = len(xs)
    if number(ours_row[0]) != number(pg_row[0]) or number(ours_row[0]) != n:
        failures.append(f"{label}: count sqxsum {ours_row[0]}, PostgreSQL {pg_row[0]}, data {n}")
        return
    k = len(PS)
    cont = [("0.5", 1)] + [(p, 2 + i) for i, p in enumerate(PS)]
    for p, at in cont:
        got, want = number(ours_row[at]), number(pg_row[at])
        name = f"{label}: quantile(x, {p})"
        if n == 0:
            if got is not None or want is not None:
                failures.append(f"{name} of no values: sqxsum {got}, PostgreSQL {want}")
            continue
        h = (n - 1) * Fraction(p)
        a, b = xs[math.floor(h)], xs[min(math.floor(h) + 1, n - 1)]
        tolerance = 4 * Fraction(math.ulp(float(max(abs(a), abs(b))))) + 2 * Fraction(math.ulp(float(h))) * (b - a)
        if within(got, want, tolerance):
            continue
        exact = float(quantile_exact(xs, p))
        if within(got, exact, tolerance):
            notes.append(f"{name}: PostgreSQL {want!r}, sqxsum {got!r}, exact {exact!r}")
        else:
            failures.append(f"{name}: sqxsum {got!r}, PostgreSQL {want!r}, exact {exact!r}")
    for i, p in enumerate(PS):
        got, want, defined = number(ours_row[2 + k + i]), number(pg_row[2 + k + i]), number(definition_row[i])
        name = f"{label}: quantile_disc(x, {p}) of {n} values"
        found = failures if p not in KNOWN_FAULTS else known[p]
        if got != defined:
            found.append(f"{name}: sqxsum {got!r}, by the definition {defined!r}")
        if n == 0 or index_rules_agree(n, p):
            if got != want:
                found.append(f"{name}: sqxsum {got!r}, percentile_disc {want!r}")
        elif got != want:
            notes.append(f"{name}: percentile_disc takes row {max(math.ceil(n * float(p)), 1)} ({want!r}), "
                         f"sqxsum row {max(math.ceil(n * Fraction(p)), 1)} ({got!r})")
    if pairs is None:
        return
    at = 2 + 2 * k
    got, want = number(ours_row[at]), number(pg_row[at])
    scale = 0.0
    if len(pairs) >= 2:
        m, sxx, syy, _ = comoments(pairs)
        scale = math.sqrt(float(sxx) * float(syy)) / (m - 1)
    for name, got, want, tolerance, exact in (
            ("covariance", got, want, 16 * EPS * scale, lambda: covariance_exact(pairs)),
            ("correlation", number(ours_row[at + 1]), number(pg_row[at + 1]), 16 * EPS,
             lambda: correlation_exact(pairs))):
        if within(got, want, tolerance):
            continue
        e = exact()
        if within(got, e, tolerance):
            notes.append(f"{label}: {name} PostgreSQL {want!r}, sqxsum {got!r}, exact {e!r}")
        else:
            failures.append(f"{label}: {name} sqxsum {got!r}, PostgreSQL {want!r}, exact {e!r}")


def compare_query(scratch, server, groups, distinct, grouped, where):
    label = ("DISTINCT " if distinct else "") + ("grouped" if grouped else "ungrouped") + \
        (" over no row" if where else "")
    by = " GROUP BY g" if grouped else ""
    query = f"SELECT {ours(distinct, grouped)} FROM 'd.csv'{' WHERE ' + where if where else ''}{by}"
    rows = run_ours(scratch, query)
    if grouped:
        # the groups' values spilled to temporary files give the same rows
        spilled = run_ours(scratch, query, ("--memory", "4K"))
        if spilled != rows:
            failures.append(f"{label}: with --memory 4K the rows differ, first at "
                            f"{next((a, b) for a, b in itertools.zip_longest(rows, spilled) if a != b)}")
    try:
        mine = by_group(rows, grouped, label)
        pg = by_group(server.query(f"SELECT {theirs(distinct, grouped)} "
                                   f"FROM {source(distinct, grouped, where)}{by}"), grouped, label)
        defined = by_group(server.query(definition(distinct, grouped, where)), grouped, label)
    except Unavailable as e:
        failures.append(str(e))
        return
    if set(mine) != set(pg):
        failures.append(f"{label}: groups only in sqxsum {sorted(set(mine) - set(pg))[:5]}, "
                        f"only in PostgreSQL {sorted(set(pg) - set(mine))[:5]}")
    for g in sorted(set(mine) & set(pg)):
        if where:
            rows = []
        elif grouped:
            rows = groups[g]
        else:
            rows = [r for pairs in groups.values() for r in pairs]
        xs = [Fraction(x) for x, _ in rows if x is not None]
        xs = sorted(set(xs)) if distinct else sorted(xs)
        pairs = None if distinct else [(Fraction(x), Fraction(y)) for x, y in rows
                                       if x is not None and y is not None]
        # the definition query has no row for a group without values
        compare_group(f"{label} {g}", mine[g], pg[g], defined.get(g, [None] * len(PS)), xs, pairs)


def main():
    groups = make_groups()
    scratch = tempfile.mkdtemp(prefix="sqx-pgdiff-")
    server = None
    try:
        copy = write_fixtures(groups, scratch)
        try:
            server = Server(scratch)
            server.start()
            server.query("CREATE TABLE t (g text, x float8, y float8)")
            server.query("COPY t FROM STDIN (FORMAT csv, HEADER)", stdin=copy)
        except (Unavailable, OSError, subprocess.TimeoutExpired) as e:
            print(f"pg_differential: cannot set up the PostgreSQL server: {e}", file=sys.stderr)
            return 2

        # grouped and ungrouped, plain and DISTINCT, and over no row at all
        for distinct, grouped, where in itertools.product((False, True), (True, False), ("", "g = 'nothing'")):
            if not (grouped and where):
                compare_query(scratch, server, groups, distinct, grouped, where)
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    for note in notes:
        print(f"note: {note}")
    for p, seen in known.items():
        if seen:
            print(f"known fault, {KNOWN_FAULTS[p]}: {len(seen)} differences, first {seen[0]}")
        else:
            failures.append(f"the known fault at p = {p} no longer shows: take it off KNOWN_FAULTS")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"sqxsum agrees with PostgreSQL on {len(groups)} groups ({len(notes)} differences of PostgreSQL's)")
    return 0


def interrupted(signum, frame):
    raise SystemExit(f"pg_differential: stopped by signal {signum}")


if __name__ == "__main__":
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, interrupted)
    sys.exit(main())
