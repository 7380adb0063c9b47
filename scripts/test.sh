#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test. Non-zero exit on failure.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KVADM_TEST_BUILD_DIR:-$ROOT/build/test}"

source "$ROOT/scripts/prepare_build.sh"
kv_prepare_build "$BUILD" -DKVADM_SANITIZE=ON

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
# A few tests drive real threads against real-time cameras (simulated frame
# periods, paced frames); on a heavily loaded machine one of them can miss
# its moment. A test that fails is run once more and its first output stays
# in the log; a test that fails twice fails the run.
# After the run: the sum of the test times (the budget of a small machine,
# which runs them on fewer cores) and the slowest tests.
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --repeat until-pass:2 \
  --output-junit "$BUILD/ctest-junit.xml" || status=$?
python3 "$ROOT/tools/ctest_times.py" "$BUILD/ctest-junit.xml" \
  "$BUILD/Testing/Temporary/LastTest.log" || true
if [ "$status" -ne 0 ]; then
  exit "$status"
fi

# The fuzz targets (tests/fuzz) under clang's libFuzzer, in a build folder of
# their own that builds only the targets and the libraries they link: each
# runs over its seed corpus plus a fixed number of new inputs from a fixed
# seed. The build is most of the step's cost, so it optimises lightly and
# keeps line tables only (enough for the sanitizers' stack traces). Without
# clang the replays of the seeds above stand in for them. The step is skipped
# when nothing it builds from (sources, build files, corpus, compiler) changed
# since its last passing run: the same inputs from the same seed give the
# same result.
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  FUZZ_BUILD="${KVADM_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}"
  FUZZ_STAMP="$FUZZ_BUILD/.passed-inputs"
  fuzz_inputs=""
  if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    fuzz_inputs="$(
      cd "$ROOT"
      { clang++ --version; cmake --version
        git ls-files -z --cached --others --exclude-standard \
          | grep -zv -E '^(tests/[^/]+|bench|docs)/' \
          | xargs -0 -r sha256sum 2>/dev/null
        git ls-files -z --cached --others --exclude-standard -- tests/fuzz tests/support \
          | xargs -0 -r sha256sum 2>/dev/null
      } | sha256sum | cut -d' ' -f1)"
  fi
  if [ -n "$fuzz_inputs" ] && [ -f "$FUZZ_STAMP" ] && [ "$(cat "$FUZZ_STAMP")" = "$fuzz_inputs" ]; then
    echo "Fuzz step skipped: nothing it builds from changed since its last passing run."
  else
    rm -f "$FUZZ_STAMP"
    cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKVADM_FUZZ=ON -DKVADM_BUILD_BENCH=OFF
    cmake --build "$FUZZ_BUILD" --target kv_fuzz_targets
    (cd "$FUZZ_BUILD" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300 -L fuzz)
    if [ -n "$fuzz_inputs" ]; then
      echo "$fuzz_inputs" > "$FUZZ_STAMP"
    fi
  fi
fi
