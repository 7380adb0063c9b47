#!/usr/bin/env python3
"""Registers a GoogleTest program with CTest in chunks.

Runs the program with --gtest_list_tests and writes a CTest script that adds
one CTest test per chunk: whole suites in list order, packed until a chunk
holds about --chunk-seconds of expected work or --chunk-size tests; a suite
larger than that is cut into pieces, and a test expected to take a chunk's
time alone runs alone. Each process start of a sanitizer build costs far more
than most tests, so a chunk runs its tests in one process; gtest's own output
names a failing test.

Expected times: a test takes --test-seconds unless the weights file (CSV
"test,seconds"; the test an exact "Suite.Test" or an fnmatch pattern such as
"Suite.*") names it; the first matching line holds.

Usage: gen_gtest_chunks.py --program P --name N --out F --workdir D
                           [--weights CSV] [--chunk-seconds S] [--chunk-size K]
                           [--test-seconds T] [--timeout S] [--lock L]
"""
import argparse
import csv
import fnmatch
import os
import subprocess
import sys


def list_tests(program, workdir, timeout):
    """Answers [(suite, [test, ...]), ...] in the program's order."""
    result = subprocess.run([program, "--gtest_list_tests"], cwd=workdir,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=timeout, check=False)
    if result.returncode != 0:
        sys.exit(f"{program} --gtest_list_tests failed with {result.returncode}:\n"
                 f"{result.stdout}{result.stderr}")
    suites = []
    for line in result.stdout.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text.strip():
            continue
        if not line.startswith(" "):
            if not text.endswith("."):
                # Anything else the program printed before the list.
                continue
            suites.append((text[:-1], []))
        elif suites:
            suites[-1][1].append(text.strip())
    return suites


def disabled(suite, test):
    return suite.startswith("DISABLED_") or "/DISABLED_" in suite or test.startswith("DISABLED_")


def read_weights(path):
    weights = []
    if not path:
        return weights
    with open(path, encoding="utf-8") as table:
        for row in csv.reader(line for line in table if not line.startswith("#")):
            if not row or row[0] == "test":
                continue
            if len(row) != 2:
                sys.exit(f"{path}: expected 'test,seconds', got {row}")
            weights.append((row[0].strip(), float(row[1])))
    return weights


def expected_seconds(weights, default, name):
    for pattern, seconds in weights:
        if pattern == name or fnmatch.fnmatchcase(name, pattern):
            return seconds
    return default


def chunks_of(suites, size, budget, weigh):
    """Answers [(label, [filter pattern, ...]), ...]."""
    chunks = []
    current, count, cost, labels = [], 0, 0.0, []

    def close():
        nonlocal current, count, cost, labels
        if current:
            label = labels[0] if len(labels) == 1 else f"{labels[0]}+{len(labels) - 1}"
            chunks.append((label, current))
        current, count, cost, labels = [], 0, 0.0, []

    for suite, tests in suites:
        tests = [t for t in tests if not disabled(suite, t)]
        if not tests:
            continue
        costs = [weigh(f"{suite}.{t}") for t in tests]
        if len(tests) > size or sum(costs) > budget:
            close()
            pieces, piece, piece_cost = [], [], 0.0
            for test, test_cost in zip(tests, costs):
                if piece and (len(piece) >= size or piece_cost + test_cost > budget):
                    pieces.append(piece)
                    piece, piece_cost = [], 0.0
                piece.append(test)
                piece_cost += test_cost
            pieces.append(piece)
            if len(pieces) == 1:
                chunks.append((suite, [f"{suite}.*"]))
                continue
            for number, piece in enumerate(pieces, 1):
                chunks.append((f"{suite}#{number}", [f"{suite}.{t}" for t in piece]))
            continue
        if count + len(tests) > size or cost + sum(costs) > budget:
            close()
        current.append(f"{suite}.*")
        labels.append(suite)
        count += len(tests)
        cost += sum(costs)
    close()
    return chunks


def cmake_bracket(text):
    if "]=]" in text:
        sys.exit(f"unexpected text in a test name: {text}")
    return f"[=[{text}]=]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--weights", default="")
    parser.add_argument("--chunk-seconds", type=float, default=6.0)
    parser.add_argument("--chunk-size", type=int, default=60)
    parser.add_argument("--test-seconds", type=float, default=0.05)
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("--lock", default="")
    parser.add_argument("--list-timeout", type=int, default=60)
    args = parser.parse_args()

    suites = list_tests(args.program, args.workdir, args.list_timeout)
    lines = [f"# Written by {os.path.basename(__file__)} from {args.program}; do not edit."]
    names = set()
    weights = read_weights(args.weights)
    weigh = lambda name: expected_seconds(weights, args.test_seconds, name)
    for label, patterns in chunks_of(suites, max(1, args.chunk_size), args.chunk_seconds, weigh):
        name = f"{args.name}/{label}"
        if name in names:
            sys.exit(f"two chunks named {name}")
        names.add(name)
        test_filter = "--gtest_filter=" + ":".join(patterns)
        lines.append(f"add_test({cmake_bracket(name)} {cmake_bracket(args.program)} "
                     f"{cmake_bracket(test_filter)})")
        props = [f"WORKING_DIRECTORY {cmake_bracket(args.workdir)}",
                 f"TIMEOUT {args.timeout}", f"LABELS {cmake_bracket(args.name)}"]
        if args.lock:
            props.append(f"RESOURCE_LOCK {cmake_bracket(args.lock)}")
        lines.append(f"set_tests_properties({cmake_bracket(name)} PROPERTIES {' '.join(props)})")
    if not names:
        sys.exit(f"{args.program} lists no tests")
    temporary = args.out + ".part"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(temporary, args.out)


if __name__ == "__main__":
    main()
