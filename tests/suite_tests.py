#!/usr/bin/env python3
"""Writes the ctest file that runs a gtest program once per test suite.

    suite_tests.py PROGRAM OUTPUT [--leave NAME ...] [--apart SUITE ...] [--costs FILE]

One process per suite, not per test: starting the sanitized program costs about half a second of CPU, some 1,300
times a run. A suite's tests run in the order they are declared, in one process, as gtest runs them anywhere.
Tests named by --leave run elsewhere (the timed phase) and are filtered out of their suite; the tests of a suite
named by --apart run one process each, side by side, for a suite whose tests are long and meant to. FILE holds lines
"SECONDS SUITE": ctest starts the costliest first on a machine with no record of earlier runs.
A suite may take 5 minutes for its first test and one more for each further test before ctest ends it.
"""
import argparse
import subprocess
import sys


def suites_of(listing):
    """The suites in the order listed, each with its tests' full names."""
    suites, suite = {}, None
    for line in listing.splitlines():
        name = line.split("#", 1)[0].rstrip()
        if not name or name.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = name.rstrip(".")
            suites[suite] = []
        elif suite is not None:
            suites[suite].append(f"{suite}.{name.strip()}")
    return suites


def read_costs(path):
    costs = {}
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if len(fields) == 2:
                    costs[fields[1]] = fields[0]
    return costs


def cmake_quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("output")
    parser.add_argument("--leave", nargs="*", default=[])
    parser.add_argument("--apart", nargs="*", default=[])
    parser.add_argument("--costs")
    args = parser.parse_args()
    listing = subprocess.run([args.program, "--gtest_list_tests"], capture_output=True, text=True, timeout=120,
                             check=True).stdout
    suites = suites_of(listing)
    leave = set(args.leave)
    costs = read_costs(args.costs)
    lines = []

    def add(name, filter_text, count, cost):
        name = cmake_quoted(name)
        lines.append(f"add_test({name} {cmake_quoted(args.program)} {cmake_quoted('--gtest_filter=' + filter_text)})")
        # A filter that no longer matches a test fails, not passes with nothing run.
        properties = [f"TIMEOUT {min(300 + 60 * (count - 1), 1800)}", 'FAIL_REGULAR_EXPRESSION "Running 0 tests from"']
        if cost:
            properties.append(f"COST {cost}")
        lines.append(f"set_tests_properties({name} PROPERTIES {' '.join(properties)})")

    for suite, tests in suites.items():
        kept = [t for t in tests if t not in leave]
        if suite in args.apart:
            for test in kept:
                add(test, test, 1, costs.get(test))
        elif kept:
            left = [t for t in tests if t in leave]
            add(suite, f"{suite}.*" + ("-" + ":".join(left) if left else ""), len(kept), costs.get(suite))
    named = set(suites) | {t for tests in suites.values() for t in tests}
    unknown = sorted(set(costs) - named)
    if unknown:
        print(f"suite_tests.py: costs name what is no longer found: {', '.join(unknown)}", file=sys.stderr)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
