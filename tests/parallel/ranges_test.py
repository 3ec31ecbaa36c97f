#!/usr/bin/python3
"""Range execution gives the serial output: ranges_test.py PROGRAM CASES DIFFERENTIAL README

Runs every case of the golden case files (CASES/*.test), every query of the
differential test (the script DIFFERENTIAL, whose queries are taken by
running it with its run function replaced) and a set of inputs whose keys
stress the splitters, each with SQXSUM_RANGES set to 1, 2, 3 and 7, and
compares exit status, standard output, standard error and written files
byte for byte with the one-range run.  The added statistics (median and the
rest) also run in every call form that the README's table of them shows,
and their grouped queries must really take the range path: a run with
SQXSUM_TIMING reports the number of ranges it used.  Exits 0 when all
agree, 1 with a list of the differences.
"""
import importlib.util
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

RANGES = ["1", "2", "3", "7"]


def split_words(text):
    words, word, quoted, any_ = [], "", False, False
    for c in text:
        if c == "'":
            quoted, any_ = not quoted, True
        elif c == " " and not quoted:
            if any_:
                words.append(word)
            word, any_ = "", False
        else:
            word, any_ = word + c, True
    if any_:
        words.append(word)
    return words


def decode_escapes(line):
    out, i = [], 0
    while i < len(line):
        c = line[i]
        if c != "\\" or i + 1 == len(line):
            out.append(c)
            i += 1
            continue
        n = line[i + 1]
        i += 2
        if n == "x" and i + 1 < len(line) + 1 and i + 2 <= len(line):
            out.append(chr(int(line[i:i + 2], 16)))
            i += 2
        else:
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(n, n))
    return "".join(out)


class CaseFile:
    """The files and cases of one .test file (the golden test's format)."""

    def __init__(self, name, text):
        self.name, self.lines, self.at = name, text.split("\n"), 0
        self.files, self.cases, self.compression = {}, [], {}
        while self.at < len(self.lines):
            line = self.lines[self.at]
            self.at += 1
            if not line or line.startswith("#"):
                continue
            words = split_words(line)
            if words[0] == "file":
                text, _ = self.block("escaped" in words)
                if "noeol" in words and text:
                    text = text[:-1]
                self.files[words[1]] = text
                self.compression[words[1]] = "gzip" if "gzip" in words else "zstd" if "zstd" in words else ""
            elif words[0] == "case":
                self.cases.append(self.read_case(words[1]))
            else:
                raise SystemExit("%s:%d: cannot read: %s" % (name, self.at, line))

    def block(self, escaped):
        text = ""
        while self.at < len(self.lines):
            line = self.lines[self.at]
            self.at += 1
            if line.startswith("===="):
                return text, line[5:]
            text += (decode_escapes(line) if escaped else line) + "\n"
        return text, "end"

    def read_case(self, name):
        case = {"name": "%s:%s" % (self.name, name), "options": ["--format", "csv"], "stdin": None,
                "stdout": None, "env": {}, "query": None, "after": [], "quiet": True, "skip": False}
        kind = "end"
        while self.at < len(self.lines):
            line = self.lines[self.at]
            self.at += 1
            words = split_words(line)
            if not words or line.startswith("#"):
                continue
            if words[0] == "options":
                case["options"] = words[1:]
            elif words[0] == "stdin":
                case["stdin"] = words[1]
            elif words[0] == "stdout":
                case["stdout"] = words[1]
            elif words[0] == "env":
                key, _, value = words[1].partition("=")
                case["env"][key] = value
            elif words[0] == "status":
                pass
            elif words[0] == "noquiet":
                case["quiet"] = False
            elif words[0] == "fifo":
                case["skip"] = True  # a named pipe: the case runner's own business
            elif words[0] == "query":
                text, kind = self.block(False)
                case["query"] = text.rstrip("\n")
                break
            elif line.startswith("===="):
                kind = line[5:]
                break
        while kind != "end":
            words = split_words(kind)
            if words[0] == "file":
                case["after"].append(words[1])
            _, kind = self.block(False)
        return case


def run_once(program, directory, arguments, ranges, stdin_text=None, stdout_path=None, env=None,
             files_after=()):
    environment = dict(os.environ, SQXSUM_RANGES=ranges)
    environment.pop("SQXSUM_TIMING", None)
    environment.update(env or {})
    out_target = os.path.join(directory, stdout_path) if stdout_path else None
    stdout = open(out_target, "wb") if out_target else subprocess.PIPE
    try:
        result = subprocess.run([program] + arguments, cwd=directory, env=environment, stdout=stdout,
                                stderr=subprocess.PIPE, input=stdin_text.encode() if stdin_text is not None else b"")
    finally:
        if out_target:
            stdout.close()
    # Phase times (SQXSUM_TIMING) differ from run to run: their line is left out.
    stderr = b"".join(line for line in result.stderr.splitlines(True) if not line.startswith(b"sqxsum: timing:"))
    outcome = {"status": result.returncode, "stderr": stderr,
               "stdout": result.stdout if not out_target else None}
    for name in files_after:
        path = os.path.join(directory, name)
        outcome["file " + name] = open(path, "rb").read() if os.path.exists(path) else None
    if out_target and out_target != "/dev/full" and os.path.isfile(out_target):
        outcome["stdout"] = open(out_target, "rb").read()
    return outcome


def compare(name, outcomes, problems):
    serial = outcomes[0]
    for ranges, outcome in zip(RANGES[1:], outcomes[1:]):
        for key in serial:
            if outcome[key] != serial[key]:
                problems.append("%s: %s with %s ranges differs from one range:\n  one:  %r\n  %s: %r" %
                                (name, key, ranges, serial[key][:400] if serial[key] else serial[key], ranges,
                                 outcome[key][:400] if outcome[key] else outcome[key]))


def golden_cases(program, cases_dir, problems):
    count = 0
    for file_name in sorted(os.listdir(cases_dir)):
        if not file_name.endswith(".test"):
            continue
        with open(os.path.join(cases_dir, file_name), encoding="latin-1") as f:
            case_file = CaseFile(file_name, f.read())
        for case in case_file.cases:
            if case["skip"] or any(case_file.compression.get(name) == "zstd" for name in case_file.files):
                continue
            outcomes = []
            for ranges in RANGES:
                directory = tempfile.mkdtemp(prefix="ranges-")
                try:
                    for name, text in case_file.files.items():
                        path = os.path.join(directory, name)
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        if case_file.compression.get(name) == "gzip":
                            with gzip.open(path, "wb", mtime=0) as f:
                                f.write(text.encode("latin-1"))
                            continue
                        with open(path, "w", encoding="latin-1", newline="") as f:
                            f.write(text)
                    arguments = (["--quiet"] if case["quiet"] else []) + case["options"] + ([case["query"]] if case["query"] is not None else [])
                    stdin_text = case_file.files.get(case["stdin"]) if case["stdin"] else None
                    env = {k: v.replace("$DIR", directory) for k, v in case["env"].items()}
                    outcomes.append(run_once(program, directory, arguments, ranges, stdin_text, case["stdout"], env,
                                             case["after"]))
                finally:
                    shutil.rmtree(directory, ignore_errors=True)
            compare(case["name"], outcomes, problems)
            count += 1
    return count


def differential_queries(program, script, problems):
    """Runs the differential script with its run() comparing range counts."""
    found = importlib.util.spec_from_file_location("differential", script)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    original = module.run
    seen = []

    def run(program_path, directory, query):
        outcomes = [run_once(program_path, directory, ["--quiet", "--format", fmt, query], ranges)
                    for fmt in ("csv", "table", "json") for ranges in RANGES]
        for i, fmt in enumerate(("csv", "table", "json")):
            compare("differential %s (%s)" % (query[:60], fmt), outcomes[4 * i:4 * i + 4], problems)
        seen.append(query)
        return original(program_path, directory, query)

    module.run = run
    try:
        module.main(["differential", program])
    except SystemExit as stop:
        if stop.code not in (0, None):
            problems.append("the differential test failed: %s" % stop.code)
    return len(seen)


def stress_inputs(program, problems):
    """Keys that stress the splitters, in every output format."""
    r = random.Random(7)
    files = {}
    zeros = ["0", "-0", "0.0", "-0.0", "0e5", "-0e-3"]
    rows = []
    for i in range(3000):
        roll = r.random()
        if roll < 0.4:
            g = r.choice(zeros)
        elif roll < 0.6:
            g = r.choice(["", ".", ".A", ".B", ".Z"])
        else:
            g = r.choice(["-2", "-1", "1", "2", "1e300", "-1e-300", "5e-324"])
        rows.append("%s,%d,%s,%s" % (g, r.randint(0, 9), r.choice(["", ".", "%.3f" % r.gauss(0, 10)]),
                                      r.choice(["p", "q", "p q", ""])))
    files["signed.csv"] = "g,k,x,c\n" + "\n".join(rows) + "\n"
    huge = ["big,%d,%d" % (i % 5, i) for i in range(20000)] + ["a,1,1", "zz,2,2"]
    r.shuffle(huge)
    files["huge.csv"] = "g,k,x\n" + "\n".join(huge) + "\n"
    files["two.csv"] = "g,k,x\n" + "".join("%s,%d,%d\n" % ("ab"[i % 2], i % 3, i) for i in range(50))
    files["empty.csv"] = "g,k,x\n"
    files["one.csv"] = "g,k,x\nq,1,5\n"
    # notes of two statistics in many groups, so that their repeats are counted across ranges
    files["notes.csv"] = "g,x\n" + "".join("n%02d,%s\n" % (i, "." if i % 3 else "4") for i in range(60))
    queries = [
        ("signed.csv", "SELECT g, count(*), count(DISTINCT k), sum(x), min(x) FROM 'signed.csv' GROUP BY g"),
        ("signed.csv", "SELECT g, c, count(*), mean(x) FROM 'signed.csv' GROUP BY g, c"),
        ("signed.csv", "SELECT c, g, count(*), max(x) FROM 'signed.csv' GROUP BY c, g HAVING count(*) > 20"),
        ("signed.csv", "SELECT g, k, x - mean(x) FROM 'signed.csv' GROUP BY g"),
        ("signed.csv", "SELECT g, count(*) AS n, mean(x) FROM 'signed.csv' GROUP BY g ORDER BY n DESC"),
        ("signed.csv", "SELECT g, k, x, x - mean(x) AS d FROM 'signed.csv' WHERE k > 2 GROUP BY g ORDER BY d"),
        ("signed.csv", "SELECT g, std_deviation(x), t_probability(x) FROM 'signed.csv' GROUP BY g"),
        ("huge.csv", "SELECT g, count(*), count(DISTINCT k), variance(x) FROM 'huge.csv' GROUP BY g"),
        ("huge.csv", "SELECT g, x, x - mean(x) FROM 'huge.csv' GROUP BY g ORDER BY 3 DESC, 2"),
        # offsets and limits that end inside stored blocks of the output and cross ranges
        ("huge.csv", "SELECT g, x, x - mean(x) FROM 'huge.csv' GROUP BY g LIMIT 11000 OFFSET 9001"),
        ("huge.csv", "SELECT g, x, x - mean(x) FROM 'huge.csv' GROUP BY g LIMIT 3 OFFSET 19999"),
        ("signed.csv", "SELECT g, k, x - mean(x) FROM 'signed.csv' GROUP BY g LIMIT 1700 OFFSET 1150"),
        # the first ranges put out no row, or none does: the result's first row comes later or never
        ("signed.csv", "SELECT g, k, x - mean(x) FROM 'signed.csv' GROUP BY g HAVING g > 1"),
        ("signed.csv", "SELECT g, count(*), mean(x) FROM 'signed.csv' GROUP BY g HAVING g > 0"),
        ("signed.csv", "SELECT g, count(*) FROM 'signed.csv' GROUP BY g HAVING count(*) > 1e9"),
        ("two.csv", "SELECT g, count(DISTINCT k), sum(x) FROM 'two.csv' GROUP BY g"),
        ("two.csv", "SELECT k, g, x FROM 'two.csv' GROUP BY k, g HAVING x > mean(x)"),
        ("empty.csv", "SELECT g, count(*), mean(x) FROM 'empty.csv' GROUP BY g"),
        ("empty.csv", "SELECT g, x - mean(x) FROM 'empty.csv' GROUP BY g ORDER BY 1"),
        ("one.csv", "SELECT g, count(*), std_deviation(x) FROM 'one.csv' GROUP BY g"),
        ("notes.csv", "SELECT g, range(x), std_deviation(x) FROM 'notes.csv' GROUP BY g"),
        ("notes.csv", "SELECT g, x, mean(x), range(x) FROM 'notes.csv' GROUP BY g ORDER BY 1 DESC"),
        # the serial run stops at the limit's row: no notes of the groups after it
        ("notes.csv", "SELECT g, range(x), std_deviation(x) FROM 'notes.csv' GROUP BY g LIMIT 2"),
        ("notes.csv", "SELECT g, range(x) FROM 'notes.csv' GROUP BY g LIMIT 3 OFFSET 25"),
        ("notes.csv", "SELECT g, range(x) FROM 'notes.csv' GROUP BY g LIMIT 0 OFFSET 40"),
        ("notes.csv", "SELECT g, x, range(x) FROM 'notes.csv' GROUP BY g LIMIT 44"),
        ("notes.csv", "SELECT g, range(x) FROM 'notes.csv' GROUP BY g ORDER BY 1 DESC LIMIT 2"),
    ]
    directory = tempfile.mkdtemp(prefix="ranges-")
    try:
        for name, text in files.items():
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        for _, query in queries:
            for fmt in ("csv", "table", "json"):
                for budget in ([], ["--memory", "4096", "--block-size", "64"]):
                    outcomes = [run_once(program, directory, ["--quiet", "--format", fmt] + budget + [query], ranges)
                                for ranges in RANGES]
                    compare("%s (%s%s)" % (query, fmt, " spilling" if budget else ""), outcomes, problems)
                    if outcomes[0]["status"] != 0:
                        problems.append("%s: failed: %r" % (query, outcomes[0]["stderr"]))
        # the ranges format their own rows in the streaming formats, unless
        # the rows are merged again or cut by LIMIT and OFFSET
        remerge = "SELECT g, k, x - mean(x) FROM 'signed.csv' GROUP BY g"
        for fmt, query, expected in [
                ("csv", remerge, True), ("json", remerge, True), ("json", remerge + " HAVING g > 1", True),
                ("table", remerge, False), ("line", remerge, False), ("csv", remerge + " LIMIT 9", False),
                ("json", remerge + " ORDER BY 3", False)]:
            formatted = formatted_in_ranges(program, directory, ["--quiet", "--format", fmt, query])
            if formatted != expected:
                problems.append("%s (%s): output formatted in the ranges: %s, expected %s" %
                                (query, fmt, formatted, expected))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return len(queries)


def formatted_in_ranges(program, directory, arguments):
    """Whether a run with 3 ranges had its ranges format the output, from its timing line."""
    environment = dict(os.environ, SQXSUM_RANGES="3", SQXSUM_TIMING="1")
    result = subprocess.run([program] + arguments, cwd=directory, env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    return any(re.match(rb"sqxsum: timing: [2-9]\d* ranges:.* output formatted in the ranges$", line)
               for line in result.stderr.splitlines())


def ranges_taken(program, directory, arguments, env=None):
    """The number of ranges a run with 3 asked for used, from its timing line (0: serial)."""
    environment = dict(os.environ, SQXSUM_RANGES="3", SQXSUM_TIMING="1")
    environment.update(env or {})
    result = subprocess.run([program] + arguments, cwd=directory, env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for line in result.stderr.splitlines():
        found = re.match(rb"sqxsum: timing: (\d+) ranges:", line)
        if found:
            return int(found.group(1))
    return 0


def added_statistic_calls(readme):
    """The calls of the README's table of added statistics, each optional
    argument left out and given, p as 0, 0.25 and 1, DISTINCT where taken."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("### Order, shape and association statistics", 1)[1].split("\n### ", 1)[0]
    calls = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        for form in re.findall(r"`(\w+\([^`]*\))`", line.split("|")[1]):
            name = form.split("(")[0]
            arguments = form[len(name) + 1:-1]
            variants = [arguments.replace(" [, level]", ""), arguments.replace(" [, level]", ", 0.9")] \
                if "[, level]" in arguments else [arguments]
            variants = [v.replace(", p", ", " + p) for v in variants for p in ("0", "0.25", "1")] \
                if any(", p" in v for v in variants) else variants
            for v in variants:
                calls.append("%s(%s)" % (name, v))
                if "y" not in v:
                    calls.append("%s(DISTINCT %s)" % (name, v))
    return calls


def added_statistics(program, readme, cases_dir, problems):
    """The README's calls of the added statistics by group, with HAVING,
    ORDER BY, WHERE and remerge; and the range path taken by them and by the
    golden cases of these statistics."""
    calls = added_statistic_calls(readme)
    if len(calls) < 10:
        problems.append("the README's table of added statistics gave only %d calls" % len(calls))
    r = random.Random(11)
    rows = []
    for i in range(1500):
        g = r.choice(["0", "-0", "1", "2", ".", ".A", "", "-3", "1e300"])
        x = r.choice(["", ".", ".B", str(r.randint(-3, 3)), "%.4f" % r.gauss(1e6, 2)])
        y = r.choice(["", str(r.randint(0, 9)), "%.2f" % r.gauss(0, 1)])
        rows.append("%s,%s,%s,%s,%d" % (g, x, y, r.choice(["p", "q", "r s", ""]), i % 4))
    directory = tempfile.mkdtemp(prefix="ranges-")
    count = 0
    try:
        with open(os.path.join(directory, "s.csv"), "w") as f:
            f.write("g,x,y,c,h\n" + "\n".join(rows) + "\n")
        queries = []
        for call in calls + ["mode(c)", "mode(DISTINCT c)"]:
            queries += [
                "SELECT g, %s, count(*) FROM 's.csv' GROUP BY g" % call,
                "SELECT g, h, %s AS v FROM 's.csv' WHERE h < 3 GROUP BY g, h HAVING count(x) > 2 ORDER BY v DESC, 1" % call,
                "SELECT g, x, %s FROM 's.csv' GROUP BY g" % call,
            ]
        for query in queries:
            for fmt in (["csv"] if count % 3 else ["csv", "table", "json"]):
                outcomes = [run_once(program, directory, ["--quiet", "--format", fmt, query], ranges)
                            for ranges in RANGES]
                compare("%s (%s)" % (query, fmt), outcomes, problems)
                if outcomes[0]["status"] != 0:
                    problems.append("%s: failed: %r" % (query, outcomes[0]["stderr"]))
            if ranges_taken(program, directory, ["--quiet", "--format", "csv", query]) < 2:
                problems.append("%s: did not run in ranges" % query)
            count += 1
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    # The grouped golden cases of these statistics take the range path too.
    with open(os.path.join(cases_dir, "extra_statistics.test"), encoding="latin-1") as f:
        case_file = CaseFile("extra_statistics.test", f.read())
    ranged = 0
    directory = tempfile.mkdtemp(prefix="ranges-")
    try:
        for name, text in case_file.files.items():
            with open(os.path.join(directory, name), "w", encoding="latin-1", newline="") as f:
                f.write(text)
        for case in case_file.cases:
            query = case["query"] or ""
            if case["skip"] or "GROUP BY" not in query.upper() or "(SELECT" in query.upper():
                continue
            arguments = ["--quiet"] + case["options"] + [query]
            if ranges_taken(program, directory, arguments) >= 2:
                ranged += 1
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if ranged == 0:
        problems.append("no grouped case of extra_statistics.test ran in ranges")
    return count, ranged


def main(argv):
    program, cases_dir, differential, readme = os.path.abspath(argv[1]), argv[2], argv[3], argv[4]
    problems = []
    golden = golden_cases(program, cases_dir, problems)
    differing = differential_queries(program, differential, problems)
    stress = stress_inputs(program, problems)
    added, ranged = added_statistics(program, readme, cases_dir, problems)
    print("ranges test: %d golden cases, %d differential queries, %d stress queries, %d queries of added "
          "statistics (%d of their golden cases in ranges), ranges %s" %
          (golden, differing, stress, added, ranged, " ".join(RANGES)))
    for problem in problems[:40]:
        print(problem)
    if problems:
        print("%d differences" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
