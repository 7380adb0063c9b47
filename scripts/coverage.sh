#!/usr/bin/env bash
# Installs what is needed, builds the line-coverage configuration in
# build/coverage, runs every test and prints each product source file's line
# coverage (tools/coverage_summary.py), lowest first. The per-file table and
# the functions no test runs are written beside the build:
#   build/coverage/coverage-files.csv, build/coverage/coverage-unrun.txt
# Options after the script name go to the summary (see its --help).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KVADM_COVERAGE_BUILD_DIR:-$ROOT/build/coverage}"

source "$ROOT/scripts/prepare_build.sh"
kv_prepare_build "$BUILD" -DKVADM_COVERAGE=ON -DKVADM_BUILD_BENCH=OFF

# Counters of an earlier run would add to this one's.
find "$BUILD" -name '*.gcda' -delete
cd "$BUILD"
status=0
ctest --parallel "${KVADM_COVERAGE_JOBS:-$(nproc)}" --timeout 1200 \
  --repeat until-pass:2 --output-junit "$BUILD/ctest-junit.xml" || status=$?
python3 "$ROOT/tools/coverage_summary.py" --root "$ROOT" --build "$BUILD" \
  --csv "$BUILD/coverage-files.csv" --unrun "$BUILD/coverage-unrun.txt" "$@"
exit "$status"
