#!/usr/bin/python3
"""Range execution gives the serial output: ranges_test.py PROGRAM CASES DIFFERENTIAL

Runs every case of the golden case files (CASES/*.test), every query of the
differential test (the script DIFFERENTIAL, whose queries are taken by
running it with its run function replaced) and a set of inputs whose keys
stress the splitters, each with SQXSUM_RANGES set to 1, 2, 3 and 7, and
compares exit status, standard output, standard error and written files
byte for byte with the one-range run.  Exits 0 when all agree, 1 with a
list of the differences.
"""
import importlib.util
import gzip
import os
import random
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
        ("two.csv", "SELECT g, count(DISTINCT k), sum(x) FROM 'two.csv' GROUP BY g"),
        ("two.csv", "SELECT k, g, x FROM 'two.csv' GROUP BY k, g HAVING x > mean(x)"),
        ("empty.csv", "SELECT g, count(*), mean(x) FROM 'empty.csv' GROUP BY g"),
        ("empty.csv", "SELECT g, x - mean(x) FROM 'empty.csv' GROUP BY g ORDER BY 1"),
        ("one.csv", "SELECT g, count(*), std_deviation(x) FROM 'one.csv' GROUP BY g"),
        ("notes.csv", "SELECT g, range(x), std_deviation(x) FROM 'notes.csv' GROUP BY g"),
        ("notes.csv", "SELECT g, x, mean(x), range(x) FROM 'notes.csv' GROUP BY g ORDER BY 1 DESC"),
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
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return len(queries)


def main(argv):
    program, cases_dir, differential = os.path.abspath(argv[1]), argv[2], argv[3]
    problems = []
    golden = golden_cases(program, cases_dir, problems)
    differing = differential_queries(program, differential, problems)
    stress = stress_inputs(program, problems)
    print("ranges test: %d golden cases, %d differential queries, %d stress queries, ranges %s" %
          (golden, differing, stress, " ".join(RANGES)))
    for problem in problems[:40]:
        print(problem)
    if problems:
        print("%d differences" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
