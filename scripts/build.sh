#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>.
#   scripts/build.sh [ci|release|tsan|bench|fuzz]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc)
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # -O1 with line tables: sanitizer reports keep their lines, the build is
  # much quicker than -O2 -g on a small CI machine
  ci)      opts=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DZEL_SANITIZE=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON) ;;
  bench)   opts=(-DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON -DZEL_TESTS=OFF) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DZEL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${opts[@]}" >/dev/null
case "$flavour" in
  bench) cmake --build "build/$flavour" -j "$jobs" --target benchmarks ;;
  fuzz)  cmake --build "build/$flavour" -j "$jobs" --target fuzzers ;;
  *)     cmake --build "build/$flavour" -j "$jobs" ;;
esac
