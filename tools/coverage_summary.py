#!/usr/bin/env python3
"""Line coverage of the product's source files after a run of the coverage
build (scripts/coverage.sh).

Runs gcov on every compiled object below --build (an object without a
counter file counts as never run), merges the counts of
each source line over all objects that compile it (a header's line counts as
run when any object ran it), and prints per product file -- every file under
--root except tests/, bench/ and the build folders -- its run and runnable
lines, lowest coverage first, with the whole product's total. --below N
prints only the files under N per cent (default: all).

--csv FILE writes the per-file table (path,lines,run,percent);
--unrun FILE lists the functions of product files that no test ran, one
"path:line name" per line, for the dead-code review; --with-kit counts the
test kit (tests/support) too.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
from collections import defaultdict

EXCLUDED_TOP = ("tests", "bench", "build")


def gcov_json(gcda):
    """gcov's JSON records for one counter file (a list, empty on failure)."""
    try:
        done = subprocess.run(
            ["gcov", "--json-format", "--stdout", "--object-directory",
             os.path.dirname(gcda), gcda],
            capture_output=True, text=True, cwd=os.path.dirname(gcda), check=False)
    except OSError:
        return []
    records = []
    for line in done.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                records.append(json.loads(line))
            except json.JSONDecodeError:
                pass
    return records


def product_path(root, cwd, name, with_kit=False):
    """The file's path relative to root, or None for a file that is not the
    product's own source (nor, with_kit, the test kit's)."""
    path = os.path.normpath(name if os.path.isabs(name) else os.path.join(cwd, name))
    root = os.path.normpath(root)
    if not path.startswith(root + os.sep) or not os.path.exists(path):
        return None
    rel = os.path.relpath(path, root)
    top = rel.split(os.sep, 1)[0]
    if with_kit and rel.startswith(os.path.join("tests", "support") + os.sep):
        return rel
    if top in EXCLUDED_TOP or top.startswith("build") or top.startswith("."):
        return None
    return rel


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--below", type=float, default=101.0)
    parser.add_argument("--csv")
    parser.add_argument("--unrun")
    parser.add_argument("--with-kit", action="store_true",
                        help="count the test kit (tests/support) as well")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    args = parser.parse_args()

    # Every compiled object counts, also one that no test program ran (its
    # notes file has no counter file beside it: gcov takes it as never run).
    gcdas = []
    counted = 0
    for folder, _dirs, files in os.walk(os.path.abspath(args.build)):
        for f in files:
            if f.endswith(".gcno"):
                gcdas.append(os.path.join(folder, f[:-len(".gcno")] + ".gcda"))
            elif f.endswith(".gcda"):
                counted += 1
    if counted == 0:
        print("no counter files below %s: run the tests of the coverage build first"
              % args.build, file=sys.stderr)
        return 1

    lines = defaultdict(dict)       # file -> line -> count (summed)
    functions = defaultdict(dict)   # (file, line, name) -> count (summed)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for records in pool.map(gcov_json, gcdas):
            for record in records:
                cwd = record.get("current_working_directory", "")
                for entry in record.get("files", []):
                    rel = product_path(args.root, cwd, entry.get("file", ""), args.with_kit)
                    if rel is None:
                        continue
                    per_line = lines[rel]
                    for line in entry.get("lines", []):
                        number = line["line_number"]
                        per_line[number] = per_line.get(number, 0) + line["count"]
                    for function in entry.get("functions", []):
                        key = (rel, function["start_line"],
                               function.get("demangled_name", function["name"]))
                        functions[key] = functions.get(key, 0) + function["execution_count"]

    rows = []
    total_lines = total_run = 0
    for rel, per_line in lines.items():
        runnable = len(per_line)
        run = sum(1 for count in per_line.values() if count > 0)
        if runnable == 0:
            continue
        total_lines += runnable
        total_run += run
        rows.append((100.0 * run / runnable, rel, runnable, run))
    rows.sort()

    for percent, rel, runnable, run in rows:
        if percent < args.below:
            print("%6.1f %%  %6d/%-6d  %s" % (percent, run, runnable, rel))
    below_half = sum(1 for row in rows if row[0] < 50.0)
    print("product files: %d, lines run %d of %d (%.1f %%), files below 50 %%: %d"
          % (len(rows), total_run, total_lines,
             100.0 * total_run / max(total_lines, 1), below_half))

    if args.csv:
        with open(args.csv, "w") as out:
            out.write("path,lines,run,percent\n")
            for percent, rel, runnable, run in rows:
                out.write("%s,%d,%d,%.1f\n" % (rel, runnable, run, percent))
    if args.unrun:
        # A function counts as run when any object ran any copy of it.
        with open(args.unrun, "w") as out:
            for (rel, line, name), count in sorted(functions.items()):
                if count == 0:
                    out.write("%s:%d %s\n" % (rel, line, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
