#!/usr/bin/env bash
# Runs each libFuzzer target for a short fixed time, as many at once as
# there are processors (each fuzzer is one process on one processor).
#   scripts/fuzz.sh [seconds-per-target] [build dir]
# Without a build dir it builds the fuzz flavour first (build/fuzz); CI
# passes build/ci, whose fuzzers come from the test build's objects.
#   ZEL_FUZZ_JOBS=n   fuzzers run at once (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
dir=${2:-}
if [ -z "$dir" ]; then
  bash scripts/build.sh fuzz
  dir=build/fuzz
fi
parallel=${ZEL_FUZZ_JOBS:-$(nproc)}

# one fuzzer; its report is printed in one piece when it fails
fuzz_one() {
  local f=$1 name scratch seeds=() rc=0
  name=$(basename "$f")
  # the new corpus and whatever the target writes (its TMPDIR) go in one
  # scratch directory, removed afterwards
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  mkdir "$scratch/corpus" "$scratch/tmp"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  TMPDIR="$scratch/tmp" "$f" -max_total_time="$secs" -print_final_stats=0 "$scratch/corpus" "${seeds[@]}" \
    >"$dir/$name.log" 2>&1 || rc=$?
  rm -rf "$scratch"
  if [ "$rc" -ne 0 ]; then
    printf 'fuzz: %s FAILED\n%s\n' "$name" "$(tail -40 "$dir/$name.log")"
    return 1
  fi
  echo "fuzz: $name passed (${secs}s)"
}

shopt -s nullglob
fail=0
running=0
for f in "$dir"/fuzzers/fuzz_*; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || fail=1
    running=$((running - 1))
  fi
  fuzz_one "$f" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || fail=1
  running=$((running - 1))
done
exit $fail
