#!/usr/bin/env python3
"""Prints the time budget of a CTest run.

Reads the JUnit file CTest wrote (ctest --output-junit) and prints the sum of
the test times and the slowest CTest tests; with the run's LastTest.log it
also prints the slowest single GoogleTest tests inside them.

With --slow-csv it also writes the single tests of at least --slow-seconds
in the form of tests/slow_tests.csv (header comment kept from that file), so
that the chunks of the next configure are packed by this run's figures.

Usage: ctest_times.py JUNIT_XML [LAST_TEST_LOG] [--top N]
                      [--slow-csv FILE [--slow-seconds S]]
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ET


def ctest_times(junit):
    times = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            continue
        times.append((seconds, case.get("name", "?")))
    return times


GTEST_OK = re.compile(r"^\[       OK \] (\S+) \((\d+) ms\)")


def gtest_times(log):
    best = {}
    with open(log, encoding="utf-8", errors="replace") as text:
        for line in text:
            match = GTEST_OK.match(line)
            if match:
                name, ms = match.group(1), int(match.group(2))
                best[name] = max(best.get(name, 0), ms)
    return sorted(((ms / 1000.0, name) for name, ms in best.items()), reverse=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("junit")
    parser.add_argument("log", nargs="?")
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--slow-csv")
    parser.add_argument("--slow-seconds", type=float, default=0.3)
    args = parser.parse_args()

    times = ctest_times(args.junit)
    if not times:
        print("ctest_times: no test times in " + args.junit, file=sys.stderr)
        return 1
    times.sort(reverse=True)
    print(f"Sum of the test times: {sum(t for t, _ in times):.0f} s over {len(times)} CTest tests")
    print(f"The {min(args.top, len(times))} slowest CTest tests:")
    for seconds, name in times[:args.top]:
        print(f"  {seconds:8.2f} s  {name}")
    if args.log:
        inner = gtest_times(args.log)
        if inner:
            print(f"The {min(args.top, len(inner))} slowest single tests inside them:")
            for seconds, name in inner[:args.top]:
                print(f"  {seconds:8.2f} s  {name}")
    if args.slow_csv and args.log:
        write_slow_csv(args.slow_csv, gtest_times(args.log), args.slow_seconds)
    return 0


def write_slow_csv(path, inner, threshold):
    head = []
    try:
        with open(path, encoding="utf-8") as old:
            head = [line for line in old if line.startswith("#")]
    except FileNotFoundError:
        pass
    rows = sorted((name, seconds) for seconds, name in inner if seconds >= threshold)
    with open(path, "w", encoding="utf-8") as out:
        out.writelines(head)
        out.write("test,seconds\n")
        for name, seconds in rows:
            out.write(f"{name},{seconds:.1f}\n")


if __name__ == "__main__":
    sys.exit(main())
