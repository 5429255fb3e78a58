#!/usr/bin/env bash
# Runs each libFuzzer target for a short fixed time.
#   scripts/fuzz.sh [seconds-per-target] [build dir]
# Without a build dir it builds the fuzz flavour first (build/fuzz); CI
# passes build/ci, whose fuzzers come from the test build's objects.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
dir=${2:-}
if [ -z "$dir" ]; then
  bash scripts/build.sh fuzz
  dir=build/fuzz
fi
shopt -s nullglob
fail=0
for f in "$dir"/fuzzers/fuzz_*; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 "$corpus" "${seeds[@]}" >"$dir/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$dir/$name.log"; fail=1
  fi
  rm -rf "$corpus"
done
exit $fail
