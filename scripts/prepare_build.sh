# The first steps of scripts/test.sh and scripts/tsan.sh, sourced by both
# (ROOT is the project folder):
#   kv_prepare_build BUILD [cmake option...]
# installs what is needed, sets the compiler-cache conventions, configures a
# Debug build (line tables only) with Ninja in BUILD with the given options
# and builds it.

kv_prepare_build() {
  local build="$1"
  shift

  bash "$ROOT/scripts/deps.sh"

  # Let a fresh clone in another folder reuse the compiler cache. In depend
  # mode a miss compiles once, without a second preprocessor run for the hash.
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=1
  export CCACHE_DEPEND=1

  # Line tables only (-g1): the sanitizers' reports keep their functions,
  # files and lines, and the build needs about 40 % less disk than with full
  # debug information (every test program links the libraries whole).
  cmake -S "$ROOT" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    "$@"
  cmake --build "$build"
}
