# The first steps of scripts/test.sh and scripts/tsan.sh, sourced by both
# (ROOT is the project folder):
#   kv_prepare_build BUILD [cmake option...]
# installs what is needed, sets the compiler-cache conventions, configures a
# Debug build with Ninja in BUILD with the given options and builds it.

kv_prepare_build() {
  local build="$1"
  shift

  bash "$ROOT/scripts/deps.sh"

  # Let a fresh clone in another folder reuse the compiler cache. In depend
  # mode a miss compiles once, without a second preprocessor run for the hash.
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_DEPEND=1

  cmake -S "$ROOT" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    "$@"
  cmake --build "$build"
}
