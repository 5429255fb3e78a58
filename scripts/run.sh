#!/usr/bin/env bash
# The main job: sets up this machine, builds the system (release) and makes
# a 20-second recording through the stand-ins (fake lifecycled powers the
# camera up and starts and stops the recording; fake cardkeeper drains the
# "ts" segment into a file). Prints the file's path and ffprobe's summary.
#   RECORD_SECONDS=n   length of the recording (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
out="$PWD/recordings/recording-$(date -u +%Y%m%dT%H%M%SZ).ts"
testing/isolate bash scripts/record.sh build/release "$out" "${RECORD_SECONDS:-20}"
echo
echo "Recording: $out"
ffprobe -hide_banner -v error \
  -show_entries program=program_id,pmt_pid,pcr_pid:stream=id,codec_name,codec_type,width,height,r_frame_rate:format=duration,size \
  -of compact=p=0 "$out"
