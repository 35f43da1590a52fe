#!/usr/bin/env bash
# Long soak of the daemon as production sees it, printing its memory once a
# minute, to tell whether RSS settles or keeps growing under churn:
#   - four BMP routers on loopback (tools/replay) that reconnect over and
#     over: one with a 300k-prefix table (a reload every cycle), three with
#     25k–50k tables on shorter cycles;
#   - HTTP_CLIENTS keep-alive API clients (soak_clients.py) mixing health,
#     vantages, lpm, routes pages, fan-outs and metrics scrapes.
# Each line: minute, VmRSS, and the allocator's view from /metrics (heap in
# use by allocations, free bytes held in arenas), in MiB. At the end the
# growth after minute 10, in % per hour: from minute 10 to the last minute,
# and from a least-squares line through every minute from 10 on. RSS swings
# by a few MiB with each reload of the large table, so two single minutes
# can show a trend that is only the phase of the reloads; the fitted line
# is the figure to judge.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-release orvalis-vizo vizo-replay bmp_ingest_figures
#   bench/soak/soak.sh build-release
#
# Environment: MINUTES (60), HTTP_CLIENTS (200), DAEMON_ENV (extra
# environment for the daemon only, e.g. "GLIBC_TUNABLES=glibc.malloc.arena_max=2"
# to compare allocator settings), WORK (a directory to keep the files in).
set -euo pipefail

BUILD=${1:?usage: soak.sh <build dir>}
MINUTES=${MINUTES:-60}
HTTP_CLIENTS=${HTTP_CLIENTS:-200}
DAEMON_ENV=${DAEMON_ENV:-}
HERE=$(cd "$(dirname "$0")" && pwd)
DAEMON=$BUILD/cmd/orvalis-vizo/orvalis-vizo
REPLAY=$BUILD/tools/replay/vizo-replay
FIGURES=$BUILD/bench/bmp/bmp_ingest_figures
for b in "$DAEMON" "$REPLAY" "$FIGURES"; do
  [ -x "$b" ] || { echo "soak.sh: $b not built" >&2; exit 1; }
done

WORK=${WORK:-$(mktemp -d)}
mkdir -p "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$FIGURES" --v4 250000 --v6 50000 --seed 1 --write "$WORK/r1.bmp" >/dev/null
"$FIGURES" --v4 40000 --v6 10000 --seed 2 --write "$WORK/r2.bmp" >/dev/null
"$FIGURES" --v4 40000 --v6 10000 --seed 3 --write "$WORK/r3.bmp" >/dev/null
"$FIGURES" --v4 20000 --v6 5000 --seed 4 --write "$WORK/r4.bmp" >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
API_PORT=$(free_port)
BMP_PORT=$(free_port)
cat >"$WORK/fabric-map.json" <<'MAP'
{"fabric": "soak", "nodes": {
  "r1": {"host": "r1", "role": "edge", "site": "s"}, "r2": {"host": "r2", "role": "edge", "site": "s"},
  "r3": {"host": "r3", "role": "edge", "site": "s"}, "r4": {"host": "r4", "role": "edge", "site": "s"}}}
MAP
cat >"$WORK/config.yaml" <<CFG
listen:
  api: 127.0.0.1:$API_PORT
  bmp: 127.0.0.1:$BMP_PORT
log:
  level: warn
  format: json
api:
  rate_limit: 0
fabric_map: $WORK/fabric-map.json
vantages:
  - {id: r1, kind: bmp, sources: [127.0.0.21]}
  - {id: r2, kind: bmp, sources: [127.0.0.22]}
  - {id: r3, kind: bmp, sources: [127.0.0.23]}
  - {id: r4, kind: bmp, sources: [127.0.0.24]}
CFG

env $DAEMON_ENV "$DAEMON" -config "$WORK/config.yaml" 2>"$WORK/daemon.log" &
DPID=$!
pids+=($DPID)
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$API_PORT/health" >/dev/null 2>&1 && break
  kill -0 $DPID 2>/dev/null || { echo "soak.sh: daemon did not start" >&2; cat "$WORK/daemon.log" >&2; exit 1; }
  sleep 0.1
done

END=$(($(date +%s) + MINUTES * 60))
# A router: send the table, keep the session HOLD seconds, close, pause a
# moment, reconnect; until the end of the soak.
router() {
  local n=$1 hold=$2
  while [ "$(date +%s)" -lt "$END" ]; do
    "$REPLAY" "$WORK/r$n.bmp" "127.0.0.1:$BMP_PORT" --source "127.0.0.2$n" \
      --hold-seconds "$hold" --max-seconds 600 >/dev/null 2>&1 || sleep 1
    sleep 2
  done
}
router 1 60 & pids+=($!)
router 2 20 & pids+=($!)
router 3 35 & pids+=($!)
router 4 13 & pids+=($!)
python3 "$HERE/soak_clients.py" --port "$API_PORT" --clients "$HTTP_CLIENTS" \
  --seconds $((MINUTES * 60)) >"$WORK/clients.out" 2>&1 &
CLIENTS=$!
pids+=($CLIENTS)

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
gauge() { awk -v n="$1" '$1 == n { printf "%.0f", $2 }' "$WORK/metrics.txt"; }
: >"$WORK/rss-after-10.txt"
echo "minute rss_mib heap_inuse_mib heap_free_mib"
first=""
for m in $(seq 1 "$MINUTES"); do
  sleep 60
  kill -0 "$DPID" 2>/dev/null || { echo "soak.sh: daemon ended" >&2; tail "$WORK/daemon.log" >&2; exit 1; }
  rss=$(awk '/^VmRSS/ { print $2 * 1024 }' "/proc/$DPID/status")
  curl -fs "http://127.0.0.1:$API_PORT/metrics" >"$WORK/metrics.txt" || : >"$WORK/metrics.txt"
  echo "$m $(mib "$rss") $(mib "$(gauge runtime_heap_inuse_bytes)") $(mib "$(gauge runtime_heap_free_bytes)")"
  [ "$m" -eq 10 ] && first=$rss
  last=$rss
  [ "$m" -ge 10 ] && echo "$m $rss" >>"$WORK/rss-after-10.txt"
done
if [ -n "$first" ] && [ "$MINUTES" -gt 10 ]; then
  awk -v a="$first" -v b="$last" -v m="$MINUTES" \
    'BEGIN { printf "growth after minute 10: %.2f %% per hour\n", (b - a) / a * 100 * 60 / (m - 10) }'
  awk '{ n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2 }
    END {
      slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
      at10 = (sy - slope * sx) / n + slope * 10
      printf "growth after minute 10, fitted: %.2f %% per hour\n", slope * 60 / at10 * 100
    }' "$WORK/rss-after-10.txt"
fi
wait "$CLIENTS" 2>/dev/null || true
echo "http answers: $(tail -1 "$WORK/clients.out")"
