#!/usr/bin/env bash
# The test command: installs what is missing; one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer holds the tests and the
# fuzzers; runs every test under CTest in parallel, then the main job
# (scripts/run.sh, a short recording from the same build) with a check of
# ffprobe's reading of the file, then each fuzzer briefly; then a
# ThreadSanitizer build of the threaded code (compiled in the background
# meanwhile) runs the tests labelled "tsan". Exits non-zero on any failure.
#   ZEL_FUZZ_SECONDS=n  time per fuzzer (default 4)
#   ZEL_NO_TSAN=1       skip the ThreadSanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
jobs=$(nproc)
bash scripts/setup.sh
bash scripts/build.sh ci
# What the tests, the recording and the fuzzers write under TMPDIR goes in
# one directory of this run's, removed at the end: a test killed at its
# time-out leaves its root there, not in /tmp. Readable by all: isolated
# tests run as a user of their own.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/zelci.XXXXXX")
export TMPDIR
chmod 755 "$TMPDIR"
# ctest starts the longest tests first once it knows their times (from its
# earlier runs); a fresh build takes them from testing/test-times/, measured
# on two processors, so that no long test starts last
seed_times() {
  local f=build/$1/Testing/Temporary/CTestCostData.txt
  [ -f "$f" ] && return 0
  mkdir -p "$(dirname "$f")"
  { cat "testing/test-times/$1.txt"; echo ---; } >"$f"
}
tsan_build=
cleanup() {
  [ -z "$tsan_build" ] || kill -- "-$tsan_build" 2>/dev/null || true
  rm -rf "$TMPDIR"
}
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The ThreadSanitizer build compiles at the lowest priority while the tests
# run: they wait on sockets, queues and their daemons much of the time, and
# the compiler takes what they leave idle.
if [ "${ZEL_NO_TSAN:-}" != 1 ]; then
  mkdir -p build
  # its own process group, so that a failure here stops the whole build
  setsid nice -n 19 bash scripts/build.sh tsan >build/tsan-build.log 2>&1 &
  tsan_build=$!
fi
seed_times ci
ctest --test-dir build/ci -j "$(( jobs * 2 ))" --output-on-failure --timeout 300
echo "test.sh: tests done in $(( $(date +%s) - start ))s"
seconds=3
RECORD_SECONDS=$seconds ZEL_BUILD=build/ci bash scripts/run.sh | tee build/ci/main-job.txt
bash scripts/check-recording.sh "$(sed -n 's/^Recording: //p' build/ci/main-job.txt)" "$seconds"
echo "test.sh: main job done in $(( $(date +%s) - start ))s"
bash scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-4}" build/ci
echo "test.sh: fuzzers done in $(( $(date +%s) - start ))s"
if [ -n "$tsan_build" ]; then
  if ! wait "$tsan_build"; then
    tsan_build=
    tail -50 build/tsan-build.log
    echo "test.sh: the ThreadSanitizer build failed (build/tsan-build.log)" >&2
    exit 1
  fi
  tsan_build=
  echo "test.sh: ThreadSanitizer build done in $(( $(date +%s) - start ))s"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  seed_times tsan
  ctest --test-dir build/tsan -L tsan -j "$(( jobs * 2 ))" --output-on-failure --timeout 300
fi
echo "test.sh: done in $(( $(date +%s) - start ))s"
