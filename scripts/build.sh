#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>.
#   scripts/build.sh [ci|release|tsan|bench|fuzz] [target...]   (default: release)
# With targets, only those (and what they need) are built.
# ci:   clang with AddressSanitizer and UndefinedBehaviorSanitizer, the
#       tests and the libFuzzer targets from the same objects (one build).
# tsan: clang with ThreadSanitizer, only the tests labelled "tsan" (the
#       threaded code's; target tsan_tests).
# bench: Release, the benchmarks only; prints how to run each
#       (scripts/bench.sh runs them all beside their references).
# ZEL_JOBS=n builds with n jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
[ $# -gt 0 ] && shift
jobs=${ZEL_JOBS:-$(nproc)}
# -O1 with line tables: sanitizer reports keep their lines, the build is
# much quicker than -O2 -g on a small CI machine; the tests' own sources
# (gtest-heavy, most of the build) are compiled at -O0, which halves their
# compile time; lld links the few hundred test programs
quick=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DZEL_TEST_COMPILE_OPTIONS=-O0)
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
       -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
target=all
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  ci)      opts=("${quick[@]}" "${clang[@]}" -DZEL_SANITIZE=ON -DZEL_FUZZ=ON) ;;
  tsan)    opts=("${quick[@]}" "${clang[@]}" -DZEL_TSAN=ON); target=tsan_tests ;;
  bench)   opts=(-DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON -DZEL_TESTS=OFF); target=benchmarks ;;
  fuzz)    opts=("${quick[@]}" "${clang[@]}" -DZEL_FUZZ=ON -DZEL_TESTS=OFF); target=fuzzers ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${opts[@]}" >/dev/null
[ $# -gt 0 ] && target=$*
cmake --build "build/$flavour" -j "$jobs" --target $target
if [ "$flavour" = bench ]; then
  echo "Run every benchmark with its reference and the ratios: scripts/bench.sh (--help)"
  echo "Or one program:"
  bash scripts/bench.sh --list -b "build/$flavour" | sed 's/^/  /'
fi
