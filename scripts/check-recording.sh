#!/usr/bin/env bash
# Checks ffprobe's reading of a recording of the main job: programme 1 with
# its PMT on 0x100 and PCR on 0xFF, the four streams (H.264 0x101, AAC 0x102,
# DVB subtitles 0x103, telemetry 0x104) and a duration near the asked one.
#   scripts/check-recording.sh <file.ts> <seconds>
set -euo pipefail
file=$1
seconds=$2
[ -s "$file" ] || { echo "check-recording: no recording '$file'" >&2; exit 1; }
ffprobe -v error -show_entries program=program_id,pmt_pid,pcr_pid:stream=id,codec_name,codec_type:format=duration \
  -of json "$file" | /usr/bin/python3 -c '
import json, sys
seconds = float(sys.argv[1])
p = json.load(sys.stdin)
bad = []
progs = p.get("programs", [])
if [(g.get("program_id"), g.get("pmt_pid"), g.get("pcr_pid")) for g in progs] != [(1, 0x100, 0xFF)]:
    bad.append("programme: %r" % progs)
streams = {s.get("id"): s.get("codec_name", s.get("codec_type")) for s in p.get("streams", [])}
want = {"0x101": "h264", "0x102": "aac", "0x103": "dvb_subtitle", "0x104": None}
if sorted(streams) != sorted(want) or any(c and streams.get(i) != c for i, c in want.items()):
    bad.append("streams: %r" % streams)
duration = float(p.get("format", {}).get("duration", 0))
if not seconds - 1 <= duration <= seconds + 2:
    bad.append("duration %.2f s for %g s asked" % (duration, seconds))
if bad:
    sys.exit("check-recording: " + "; ".join(bad))
print("check-recording: programme 1, four streams, %.2f s" % duration)
' "$seconds"
