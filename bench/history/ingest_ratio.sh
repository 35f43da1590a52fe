#!/usr/bin/env bash
# Full-table BMP ingest with the change journal on against off, alternating
# in one run on the same two cores, so that the machine's noise falls on
# both: prints each rate and the ratio of the medians.
#   bench/history/ingest_ratio.sh BUILD_DIR [ROUNDS] [extra bmp_ingest_figures flags, e.g. --dump]
set -euo pipefail
build=${1:?build dir (Release)}
rounds=${2:-5}
shift $(( $# >= 2 ? 2 : 1 ))
bin="$build/bench/bmp/bmp_ingest_figures"
cores=${VIZO_BENCH_CORES:-0,1}
rate() { taskset -c "$cores" "$bin" "$@" | python3 -c 'import json,sys
for l in sys.stdin:
    d = json.loads(l)
    if "paths_per_s" in d: print(int(d["paths_per_s"]))'; }
off=() on=()
for _ in $(seq 1 "$rounds"); do
  off+=("$(rate "$@")")
  on+=("$(rate --journal "$@")")
done
python3 - "${off[*]}" "${on[*]}" <<'PY'
import statistics, sys
off = [int(x) for x in sys.argv[1].split()]
on = [int(x) for x in sys.argv[2].split()]
print("off paths/s:", off)
print("on  paths/s:", on)
print("median off %d, on %d, ratio %.2f" % (statistics.median(off), statistics.median(on),
      statistics.median(on) / statistics.median(off)))
PY
