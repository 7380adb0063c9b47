#!/usr/bin/env bash
# Installs what is needed, builds kvADM (Release) and runs it in the caller's
# folder with the given options. Exits with kvADM's own exit status.
#   scripts/run.sh [kvADM options]
# Build messages go to standard error, so standard output is kvADM's alone.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KVADM_RUN_BUILD_DIR:-$ROOT/build/release}"

bash "$ROOT/scripts/deps.sh" >&2

export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1

{
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DKVADM_BUILD_TESTS=OFF \
    -DKVADM_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD" --target kvADM
} >&2

set +e
"$BUILD/app/kvADM" "$@"
status=$?
exit $status
