#!/usr/bin/env bash
# Load test of the query API with wrk on loopback: longest-prefix match of
# random covered addresses, the fan-out over ten vantages, and 1000-row route
# pages, against api_bench_server holding a 1.04M-prefix IPv4 table in two
# vantages (rate limiter off). For each scenario it runs wrk RUNS times and
# prints the medians of requests/s and p99 latency, and the server's CPU time
# per request (user+system of the server process only; wrk shares the cores).
# Beside each run it prints the stalls hiccup.py saw (wake-ups of a sleeping
# process more than 20 ms late, and the longest): the host stopping the
# guest, or other load on the machine. A run with one has a p99 of the
# machine, not of the server. DURATION is in seconds ("10s").
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-release api_bench_server
#   bench/api/run.sh build-release
#
# Environment: RUNS (3), DURATION (10s), CONNS (64), WRK_THREADS (2),
# SERVER_THREADS (2), PREFIXES (1040000).
set -euo pipefail
"$(dirname "$0")/../../scripts/deps.sh" bench

BUILD=${1:?usage: run.sh <build dir>}
RUNS=${RUNS:-3}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
WRK_THREADS=${WRK_THREADS:-2}
SERVER_THREADS=${SERVER_THREADS:-2}
PREFIXES=${PREFIXES:-1040000}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER=$BUILD/bench/api/api_bench_server
command -v wrk >/dev/null || { echo "run.sh: wrk not found (apt-get install wrk)" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "run.sh: $SERVER not built" >&2; exit 1; }

WORK=$(mktemp -d)
export SAMPLE=$WORK/sample.txt
"$SERVER" --addr 127.0.0.1:0 --prefixes "$PREFIXES" --full 2 --vantages 10 \
  --threads "$SERVER_THREADS" --sample "$SAMPLE" >"$WORK/server.out" 2>&1 &
PID=$!
trap 'kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK"' EXIT

for _ in $(seq 1 600); do  # loading takes a while; wait at most 60 s
  grep -q '^ready ' "$WORK/server.out" 2>/dev/null && break
  kill -0 $PID 2>/dev/null || { cat "$WORK/server.out" >&2; exit 1; }
  sleep 0.1
done
PORT=$(awk '/^ready /{print $2}' "$WORK/server.out")
[ -n "$PORT" ] || { echo "run.sh: server did not start" >&2; exit 1; }
RSS=$(awk '/VmRSS/{print $2, $3}' /proc/$PID/status)
echo "server pid $PID on 127.0.0.1:$PORT, RSS $RSS, $SERVER_THREADS threads; wrk -t$WRK_THREADS -c$CONNS -d$DURATION, $RUNS runs"

cpu_ticks() { awk '{print $14 + $15}' /proc/$PID/stat; }
TICK=$(getconf CLK_TCK)

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# p99 from wrk's latency distribution, in milliseconds.
p99_ms() {
  awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}'
}

scenario() {
  local name=$1 script=$2 path=$3
  local rps=() p99=() cpu=() stalls=() errs=0
  for run in $(seq 1 "$RUNS"); do
    local before after out reqs
    before=$(cpu_ticks)
    python3 "$HERE/hiccup.py" "${DURATION%s}" >"$WORK/hiccup" &
    local meter=$!
    out=$(wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$HERE/$script" "http://127.0.0.1:$PORT$path")
    after=$(cpu_ticks)
    wait $meter || true
    stalls+=("$(awk '{print $1 "/" $2 "ms"}' "$WORK/hiccup")")
    reqs=$(echo "$out" | awk '/requests in/{print $1}')
    rps+=("$(echo "$out" | awk '/^Requests\/sec/{print $2}')")
    p99+=("$(echo "$out" | p99_ms)")
    cpu+=("$(awk -v t=$((after - before)) -v hz="$TICK" -v n="$reqs" 'BEGIN {printf "%.1f", t / hz / n * 1e6}')")
    errs=$((errs + $(echo "$out" | awk '/Non-2xx/{n = $NF} END {print n + 0}')))
  done
  printf '%-24s %10s req/s   p99 %7s ms   server CPU %6s us/req   (runs: %s req/s; p99 %s ms; host stalls >20ms/longest %s; non-2xx %s)\n' \
    "$name" "$(printf '%s\n' "${rps[@]}" | median)" "$(printf '%s\n' "${p99[@]}" | median)" \
    "$(printf '%s\n' "${cpu[@]}" | median)" "${rps[*]}" "${p99[*]}" "${stalls[*]}" "$errs"
}

scenario "lpm (random covered)" lpm.lua /
scenario "fan-out, 10 vantages" fanout.lua /
scenario "routes, 1000 rows" routes.lua /
