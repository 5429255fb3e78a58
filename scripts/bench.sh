#!/usr/bin/env bash
# Runs the benchmarks of a bench build (scripts/build.sh bench) and prints
# each hot path beside its outside reference: ours, the reference, the ratio
# and the goal.
#
#   scripts/bench.sh [options] [name...]
#     name          only these programs (default: every program built)
#     --rows        only the programs the table needs
#     --list        print how to run each program, run nothing
#     -r N          repetitions of each case, the median is shown (default 3)
#     -b DIR        build directory (default build/bench)
#     -v            show each program's own output
#
# Programs listed as isolated run under zelisolate (fixed queue and
# segment names, a raised msg_max). Raw results are kept as JSON in
# DIR/bench-results/. Numbers are noisy on a shared machine: compare ours
# and the reference from the same run, and repeat.
set -euo pipefail
cd "$(dirname "$0")/.."

reps=3
dir=build/bench
verbose=0
rows_only=0
list=0
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    -r) reps=$2; shift 2 ;;
    -b) dir=$2; shift 2 ;;
    -v) verbose=1; shift ;;
    --rows) rows_only=1; shift ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1"); shift ;;
  esac
done

manifest=$dir/benchmarks.txt
if [ ! -f "$manifest" ]; then
  echo "bench.sh: no $manifest: build first with scripts/build.sh bench" >&2
  exit 1
fi

# Programs the table reads.
table_programs=(bench_dcp_header bench_xml mediacore_mux_bench mediats_es2ts_bench bench_zellib_queue
                bench_dcp_engine bench_activeobjects)

if [ "$list" = 1 ]; then
  while read -r name path isolated; do
    [ -n "$name" ] || continue
    if [ "$isolated" = 1 ]; then
      echo "$name: $dir/testing/zelisolate $dir/$path"
    else
      echo "$name: $dir/$path"
    fi
  done <"$manifest"
  exit 0
fi

selected() {
  local name=$1 n
  if [ ${#only[@]} -gt 0 ]; then
    for n in "${only[@]}"; do [ "$n" = "$name" ] && return 0; done
    return 1
  fi
  if [ "$rows_only" = 1 ]; then
    for n in "${table_programs[@]}"; do [ "$n" = "$name" ] && return 0; done
    return 1
  fi
  return 0
}

out=$dir/bench-results
mkdir -p "$out"
rm -f "$out"/*.json
failed=()
while read -r name path isolated; do
  [ -n "$name" ] || continue
  selected "$name" || continue
  if [ ! -x "$dir/$path" ]; then
    echo "bench.sh: $name not built ($dir/$path)" >&2
    failed+=("$name")
    continue
  fi
  run=("$dir/$path")
  [ "$isolated" = 1 ] && run=("$dir/testing/zelisolate" "$(realpath "$dir/$path")")
  if [ "$isolated" = 1 ]; then echo "bench.sh: running $name (isolated)" >&2; else echo "bench.sh: running $name" >&2; fi
  # written where an isolated program's own user may write, then kept
  json=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
  chmod 777 "$json"
  args=(--benchmark_repetitions="$reps" --benchmark_out_format=json --benchmark_out="$json/out.json")
  [ "$reps" -gt 1 ] && args+=(--benchmark_report_aggregates_only=true)
  start=$(date +%s)
  if [ "$verbose" = 1 ]; then
    "${run[@]}" "${args[@]}" </dev/null || failed+=("$name")
  else
    "${run[@]}" "${args[@]}" </dev/null >"$out/$name.txt" 2>&1 || failed+=("$name")
  fi
  [ -f "$json/out.json" ] && mv "$json/out.json" "$out/$name.json"
  rm -rf "$json"
  echo "bench.sh: $name done in $(( $(date +%s) - start ))s" >&2
done <"$manifest"

/usr/bin/python3 - "$out" <<'EOF'
import json, os, sys

out = sys.argv[1]

# Every case of every program: (program, case) -> result (the median
# aggregate when repeated, else the single run).
results = {}
for f in sorted(os.listdir(out)):
    if not f.endswith('.json'):
        continue
    prog = f[:-5]
    try:
        with open(os.path.join(out, f)) as fh:
            data = json.load(fh)
    except (OSError, ValueError):
        continue
    for b in data.get('benchmarks', []):
        if b.get('error_occurred'):
            results[(prog, b.get('run_name', b['name']))] = {'error': b.get('error_message', 'error')}
            continue
        agg = b.get('aggregate_name')
        if agg not in (None, 'median'):
            continue
        results[(prog, b.get('run_name', b['name']))] = b

SCALE = {'ns': 1.0, 'us': 1e3, 'ms': 1e6, 's': 1e9}

def value(prog, case, metric):
    """ns per iteration ('cpu' or 'real'), or bytes per second ('rate')."""
    b = results.get((prog, case))
    if b is None or 'error' in b:
        return None
    if metric == 'rate':
        return b.get('bytes_per_second')
    t = b['cpu_time' if metric == 'cpu' else 'real_time']
    return t * SCALE[b.get('time_unit', 'ns')]

def show(v, metric):
    if v is None:
        return '-'
    if metric == 'rate':
        return '%.0f MB/s' % (v / 1e6)
    if v >= 1e6:
        return '%.2f ms' % (v / 1e6)
    if v >= 1e3:
        return '%.2f us' % (v / 1e3)
    return '%.1f ns' % v

# label, program, our case(s) (a list is summed), reference case, metric,
# goal (ours may take at most goal times the reference's time).
ROWS = [
    ('DCP header serialise', 'bench_dcp_header', 'BM_DcpHeaderSerialize', 'BM_DcpHeaderSerializeReference', 'cpu', 1.2),
    ('DCP header parse', 'bench_dcp_header', 'BM_DcpHeaderParse', 'BM_DcpHeaderParseReference', 'cpu', 1.2),
    ('XML parse 1 MiB vs pugixml', 'bench_xml', 'BM_Ezxml/1048576', 'BM_Pugixml/1048576', 'rate', 2.0),
    ('XML parse 1 MiB vs expat', 'bench_xml', 'BM_Ezxml/1048576', 'BM_Expat/1048576', 'rate', 1.0),
    ('XML parse 10 MiB vs pugixml', 'bench_xml', 'BM_Ezxml/10485760', 'BM_Pugixml/10485760', 'rate', 2.0),
    ('XML parse 10 MiB vs expat', 'bench_xml', 'BM_Ezxml/10485760', 'BM_Expat/10485760', 'rate', 1.0),
    ('multiplexer step + ES-to-TS, 2 KB frames vs libavformat', 'mediacore_mux_bench',
     ['BM_TsMuxTask/small', 'BM_Es2TsStep/small'], 'BM_LibavformatMpegts/small', 'cpu', 1.0),
    ('multiplexer step + ES-to-TS, 2 KB frames vs memcpy', 'mediacore_mux_bench',
     ['BM_TsMuxTask/small', 'BM_Es2TsStep/small'], 'BM_MemcpyFrames/small', 'cpu', 2.0),
    ('multiplexer step + ES-to-TS, 5 Mbit/s frames vs libavformat', 'mediacore_mux_bench',
     ['BM_TsMuxTask/recording', 'BM_Es2TsStep/recording'], 'BM_LibavformatMpegts/recording', 'cpu', 1.0),
    ('multiplexer step + ES-to-TS, 5 Mbit/s frames vs memcpy', 'mediacore_mux_bench',
     ['BM_TsMuxTask/recording', 'BM_Es2TsStep/recording'], 'BM_MemcpyFrames/recording', 'cpu', 2.0),
    ('packetise 1500 B vs memcpy', 'mediats_es2ts_bench', 'BM_Packetise/1500', 'BM_MemcpyReference/1500', 'cpu', 2.0),
    ('packetise 20000 B vs memcpy', 'mediats_es2ts_bench', 'BM_Packetise/20000', 'BM_MemcpyReference/20000', 'cpu', 2.0),
    ('packetise 150000 B vs memcpy', 'mediats_es2ts_bench', 'BM_Packetise/150000', 'BM_MemcpyReference/150000', 'cpu', 2.0),
    ('queue send + receive (IPC_MessageQueue)', 'bench_zellib_queue', 'BM_SendReceiveMsg', 'BM_RawMqSendReceive', 'cpu', 1.2),
    ('DCP engine-hub-engine round trip 16 B (real)', 'bench_dcp_engine', 'EngineRoundTrip/16/real_time',
     'RawRelayRoundTrip/16/real_time', 'real', 1.5),
    ('DCP engine-hub-engine round trip 64 KiB (real)', 'bench_dcp_engine', 'EngineRoundTrip/65536/real_time',
     'RawRelayRoundTrip/65536/real_time', 'real', 1.5),
    ('DCP engine-hub-engine round trip 16 B (CPU)', 'bench_dcp_engine', 'EngineRoundTrip/16/real_time',
     'RawRelayRoundTrip/16/real_time', 'cpu', None),
    ('logger, enabled line', 'bench_activeobjects', 'BM_LogEnabled', 'BM_RefFormatAndQueue', 'cpu', 1.5),
]

lines = []
missing = 0
for label, prog, ours, ref, metric, goal in ROWS:
    cases = ours if isinstance(ours, list) else [ours]
    if not any(p == prog for p, _ in results):
        continue
    vals = [value(prog, c, metric) for c in cases]
    o = None if any(v is None for v in vals) else sum(vals)
    r = value(prog, ref, metric)
    ratio = None
    if o is not None and r:
        ratio = (r / o) if metric == 'rate' else (o / r)
    verdict = ''
    if goal is not None and ratio is not None:
        verdict = 'ok' if ratio <= goal else 'MISSED'
        missing += verdict != 'ok'
    lines.append((label, show(o, metric), show(r, metric),
                  '-' if ratio is None else '%.2fx' % ratio,
                  '' if goal is None else '<= %.1fx' % goal, verdict))

if lines:
    head = ('path', 'ours', 'reference', 'ratio', 'goal', '')
    widths = [max(len(str(l[i])) for l in lines + [head]) for i in range(6)]
    fmt = '  '.join('%%-%ds' % w for w in widths)
    print()
    print(fmt % head)
    for l in lines:
        print(fmt % l)
    print('(ratio: our time over the reference\'s; for MB/s rows the reference\'s rate over ours)')

# every other case, for the programs outside the table
others = sorted((p, c) for p, c in results if p not in {r[1] for r in ROWS})
if others:
    print()
    for p, c in others:
        b = results[(p, c)]
        if 'error' in b:
            print('%-24s %-48s %s' % (p, c, b['error']))
        else:
            print('%-24s %-48s cpu %-12s real %s' % (p, c, show(value(p, c, 'cpu'), 'cpu'), show(value(p, c, 'real'), 'real')))
EOF

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: failed: ${failed[*]} (output in $out/)" >&2
  exit 1
fi
