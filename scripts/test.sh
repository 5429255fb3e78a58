#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test under CTest in parallel, then
# runs each fuzzer briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh
bash scripts/build.sh ci
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/ci -j "$(( $(nproc) * 2 ))" --output-on-failure --timeout 300
bash scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-10}"
echo "test.sh: done in $(( $(date +%s) - start ))s"
