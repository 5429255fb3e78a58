#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short fixed time.
#   scripts/fuzz.sh [seconds-per-target]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
bash scripts/build.sh fuzz
shopt -s nullglob
fail=0
for f in build/fuzz/fuzzers/fuzz_*; do
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "build/fuzz/$name.log"; fail=1
  fi
  rm -rf "$corpus"
done
exit $fail
