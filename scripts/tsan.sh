#!/usr/bin/env bash
# Installs what is needed, builds the ThreadSanitizer configuration in
# build/tsan and runs every test under it. Non-zero exit on a failed test or
# on any data race or lock-order report, even one in a test that passed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KVADM_TSAN_BUILD_DIR:-$ROOT/build/tsan}"

source "$ROOT/scripts/prepare_build.sh"
kv_prepare_build "$BUILD" -DKVADM_SANITIZE=OFF -DKVADM_TSAN=ON

# halt_on_error: a test process stops at its first report, so the report is
# the last thing in its output. second_deadlock_stack: a lock-order report
# shows where each of the two locks was taken, not only the second one.
# scripts/tsan.supp holds suppressions for third-party code only.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}"
cd "$BUILD"
# The sanitizer slows the threads down several times over, so the timeout is
# wider than in scripts/test.sh. As there, a test that fails is run once
# more (real-time cameras can miss their moment on a loaded machine); a race
# report fails the run even when the second try passed.
status=0
ctest --output-on-failure --parallel "${KVADM_TSAN_JOBS:-$(nproc)}" --timeout 1200 \
  --repeat until-pass:2 --output-junit "$BUILD/ctest-junit.xml" || status=$?
python3 "$ROOT/tools/ctest_times.py" "$BUILD/ctest-junit.xml" \
  "$BUILD/Testing/Temporary/LastTest.log" || true
reports="$(grep -c -E '^WARNING: ThreadSanitizer' "$BUILD/Testing/Temporary/LastTest.log" || true)"
echo "ThreadSanitizer reports: ${reports:-0}"
if [ "${reports:-0}" -ne 0 ]; then
  grep -E -A3 '^WARNING: ThreadSanitizer' "$BUILD/Testing/Temporary/LastTest.log" || true
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
