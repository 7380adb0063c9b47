#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test. Non-zero exit on failure.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KVADM_TEST_BUILD_DIR:-$ROOT/build/test}"

bash "$ROOT/scripts/deps.sh"

# Let a fresh clone in another folder reuse the compiler cache.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DKVADM_SANITIZE=ON
cmake --build "$BUILD"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$BUILD"
# A few tests drive real threads against real-time cameras (simulated frame
# periods, paced frames); on a heavily loaded machine one of them can miss
# its moment. A test that fails is run once more and its first output stays
# in the log; a test that fails twice fails the run.
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --repeat until-pass:2
