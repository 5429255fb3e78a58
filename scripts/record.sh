#!/usr/bin/env bash
# Makes one recording through the stand-ins: fake lifecycled powers the
# camera up, starts a recording, stops it after the given seconds and powers
# down; fake cardkeeper drains the "ts" segment into the output file.
# Run inside testing/isolate (fixed queue and segment names).
#
#   scripts/record.sh <build dir> <output .ts> [seconds] [quality code] [frame-rate code]
#
# The daemon's log is kept beside the recording (<output>.log); the script
# fails when the daemon ends with a status other than 0 (a crash, or a
# sanitizer's report).
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
seconds=${3:-20}
quality=${4:-5}
rate=${5:-0}
src=$(cd "$(dirname "$0")/.." && pwd)
: "${ZEL_ROOT:?run inside testing/isolate}"

work=$(mktemp -d)
mkdir -p "$(dirname "$out")" "$ZEL_ROOT/sys/power/zel" "$ZEL_ROOT/sys/bus/i2c/drivers/sensor-fpga/1-0041" \
  "$ZEL_ROOT/usr/share/fonts"
cp "$src"/camera/mediacore/subtitles/fonts/*.bmp "$ZEL_ROOT/usr/share/fonts/"
log="${out%.ts}.log"
rm -f "$out" "$log"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# starts a stand-in under its process name and waits for its queue
peer() {
  ln -s "$build/testing/fakeproc/fakeproc" "$work/$1"
  "$work/$1" --dir "$work/$1.d" 2>>"$work/peers.log" &
  pids+=($!)
  for _ in $(seq 6000); do [ -s "$work/$1.d/ready" ] && return 0; sleep 0.01; done
  echo "record: $1 did not start" >&2
  exit 1
}
# runs one command line in a stand-in and waits until it was carried out
declare -A sent
cmd() {
  echo "$2" >>"$work/$1.d/commands"
  sent[$1]=$(( ${sent[$1]:-0} + 1 ))
  for _ in $(seq 6000); do
    [ "$(cat "$work/$1.d/done" 2>/dev/null || echo 0)" -ge "${sent[$1]}" ] && return 0
    sleep 0.01
  done
  echo "record: $1 did not carry out: $2" >&2
  exit 1
}
# waits until a stand-in received a message with the id
received() {
  for _ in $(seq 6000); do
    grep -q "^$2 " "$work/$1.d/received" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "record: $1 got no message $2" >&2
  exit 1
}

for p in lifecycled cardkeeper settingsd panelctl radiolink factlog; do peer "$p"; done
cmd settingsd "cfg 45724 u32 $quality"
cmd settingsd "cfg 45728 u32 $rate"
cmd settingsd "cfg 44668 text OFFICER 1"
cmd settingsd "cfg 1084 text CAM 0001"
cmd cardkeeper "autodrain ts $out"

ln -s "$build/camera/mediacore/mediacore" "$work/mediacore"
MEDIACORE_NO_RT=1 "$work/mediacore" >"$log" 2>&1 &
daemon=$!
pids+=($daemon)
received lifecycled 0                                 # MSG_PROC_RDY
cmd lifecycled "sendint mediacore 12 0"               # MSG_PWR_UP
cmd lifecycled "send mediacore 18 -"                  # MSG_REC_START
received cardkeeper 18
sleep "$seconds"
# RECORD_MIN_FRAMES: a loaded machine drops frames, so the recording goes on
# (up to 90 s more) until it holds that many video frames
if [ -n "${RECORD_MIN_FRAMES:-}" ]; then
  end=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$end" ]; do
    n=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$out" 2>/dev/null || true)
    n=${n%%[!0-9]*}
    [ "${n:-0}" -ge "$RECORD_MIN_FRAMES" ] && break
    sleep 0.1
  done
fi
cmd lifecycled "send mediacore 19 -"                  # MSG_REC_STOP
received cardkeeper 19
cmd lifecycled "sendint mediacore 13 0"               # MSG_PWR_DOWN
for _ in $(seq 6000); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.01; done
status=0
if kill -0 "$daemon" 2>/dev/null; then
  echo "record: mediacore did not end after MSG_PWR_DOWN" >&2
  status=1
else
  wait "$daemon" || status=$?
fi
rest=()
for p in "${pids[@]}"; do [ "$p" = "$daemon" ] || rest+=("$p"); done
pids=("${rest[@]}")
sleep 0.2
grep -E "Frame lost|frame lost|Dropped|Late frame|too big" "$log" | sort | uniq -c | head -20 >&2 || true
if [ "$status" -ne 0 ]; then
  echo "record: mediacore ended with status $status (log: $log)" >&2
  tail -50 "$log" >&2
  exit 1
fi
[ -s "$out" ] || { echo "record: no stream drained" >&2; tail -50 "$log" >&2; exit 1; }
echo "$out"
