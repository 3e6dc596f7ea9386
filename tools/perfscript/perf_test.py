#!/usr/bin/python3
"""The perf script of the agent's perf test.

Runs every query of its configuration through the osquery shell against the
osquery process on the perf-test socket, for a number of rounds, and reports
the time each run took. With --leaks it also reports the peak memory of the
shell runs. Exits 0 when every run answered with enough rows, 1 when one
failed, 2 on a bad command line or configuration.

Configuration (JSON):
  {"queries": [{"name": "rows", "query": "select * from t", "min_rows": 1}]}
"""

import argparse
import json
import resource
import subprocess
import sys
import time


def load_queries(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    queries = doc.get("queries") if isinstance(doc, dict) else None
    if not isinstance(queries, list) or not queries:
        raise ValueError("the configuration names no queries")
    out = []
    for q in queries:
        if not isinstance(q, dict) or not isinstance(q.get("query"), str):
            raise ValueError("every query needs a \"query\" text")
        out.append((str(q.get("name", q["query"])), q["query"], int(q.get("min_rows", 0))))
    return out


def run_once(shell, socket, sql, timeout):
    start = time.monotonic()
    proc = subprocess.run([shell, "--socket", socket, "--json", sql],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout, check=False)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        return elapsed, None, proc.stderr.strip() or "exit status %d" % proc.returncode
    try:
        rows = json.loads(proc.stdout)
    except ValueError as e:
        return elapsed, None, "unreadable shell output: %s" % e
    return elapsed, rows, ""


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--shell", required=True, help="the osquery shell")
    p.add_argument("--perfsocket", required=True, help="extension socket of the osquery process")
    p.add_argument("--config", required=True, help="the queries to run (JSON)")
    p.add_argument("--count", type=int, default=1, help="runs of each query per round")
    p.add_argument("--rounds", type=int, default=1, help="rounds over all queries")
    p.add_argument("--leaks", action="store_true", help="report the shell's peak memory")
    p.add_argument("--verbose", action="store_true", help="one line per run")
    p.add_argument("--timeout", type=float, default=60, help="seconds one run may take")
    args = p.parse_args(argv)
    if args.count < 1 or args.rounds < 1:
        p.error("--count and --rounds must be at least 1")
    try:
        queries = load_queries(args.config)
    except (OSError, ValueError) as e:
        print("perf: cannot read the configuration %s: %s" % (args.config, e), file=sys.stderr)
        return 2

    failures = 0
    totals = {}
    for rnd in range(1, args.rounds + 1):
        for name, sql, min_rows in queries:
            for _ in range(args.count):
                try:
                    elapsed, rows, error = run_once(args.shell, args.perfsocket, sql, args.timeout)
                except (OSError, subprocess.TimeoutExpired) as e:
                    elapsed, rows, error = 0.0, None, str(e)
                if rows is not None and len(rows) < min_rows:
                    error = "%d rows, at least %d expected" % (len(rows), min_rows)
                totals.setdefault(name, []).append(elapsed)
                if error:
                    failures += 1
                    print("perf: round %d query %s failed: %s" % (rnd, name, error))
                elif args.verbose:
                    print("perf: round %d query %s: %d rows in %.3fs" % (rnd, name, len(rows),
                                                                         elapsed))
    for name, times in totals.items():
        print("perf: query %s: %d runs, mean %.3fs, max %.3fs" %
              (name, len(times), sum(times) / len(times), max(times)))
    if args.leaks:
        peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print("perf: peak shell memory %d KiB" % peak_kb)
    print("perf: %s, %d failed runs" % ("failed" if failures else "passed", failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
