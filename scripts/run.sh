#!/usr/bin/env bash
# The main job: sets up this machine, builds what the recording needs
# (mediacore and the stand-ins, release) and makes a 20-second recording
# through the stand-ins (fake lifecycled powers the camera up and starts and
# stops the recording; fake cardkeeper drains the "ts" segment into a file).
# Prints the file's path and ffprobe's summary.
#   RECORD_SECONDS=n   length of the recording (default 20)
#   ZEL_BUILD=dir      take mediacore and the stand-ins from this build
#                      directory (e.g. build/ci after the test command)
#                      instead of building build/release
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${ZEL_BUILD:-}
if [ -z "$build" ]; then
  build=build/release
  bash scripts/build.sh release mediacore fakeproc zelisolate
fi
mkdir -p recordings
name="recording-$(date -u +%Y%m%dT%H%M%SZ)"
out="$PWD/recordings/$name.ts"

# The recording runs as the namespace runner's own user where it can: it writes
# into a scratch directory that user may write, and the file is then copied
# into recordings/ as the caller, who owns the copy.
work=$(mktemp -d "${TMPDIR:-/tmp}/zelrec.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 1777 "$work"
status=0
"$build/testing/zelisolate" bash scripts/record.sh "$build" "$work/$name.ts" "${RECORD_SECONDS:-20}" >/dev/null || status=$?
[ -f "$work/$name.log" ] && cp "$work/$name.log" "recordings/$name.log"
[ "$status" -eq 0 ] || { echo "run: the recording failed (log: recordings/$name.log)" >&2; exit "$status"; }
cp "$work/$name.ts" "$out"
echo
echo "Recording: $out"
ffprobe -hide_banner -v error \
  -show_entries program=program_id,pmt_pid,pcr_pid:stream=id,codec_name,codec_type,width,height,r_frame_rate:format=duration,size \
  -of compact=p=0 "$out"
