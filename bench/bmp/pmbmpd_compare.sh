#!/usr/bin/env bash
# The same BMP stream into Debian's pmbmpd (pmacct) and into orvalis-vizo's
# receiver, on this machine, one after the other; prints both times and the
# ratio. pmbmpd is installed only for this comparison (apt-get install pmacct).
#
#   bench/bmp/pmbmpd_compare.sh BUILD_DIR [--dump] [--runs N]
#
# The stream is the ingest benchmark's full table (or, with --dump, the
# three-view table dump), written once to a temporary file. pmbmpd's time is
# from the first byte sent until its CPU went idle (sampled every 0.2 s, as it
# gives no completion signal); ours from the first byte sent until the last
# path is stored. pmbmpd keeps no Loc-RIB of a sender that gives it no Peer Up
# for it; ours stores all three views.
set -euo pipefail
BUILD=${1:?build dir}; shift
MODE=""; RUNS=3
while [ $# -gt 0 ]; do
  case "$1" in --dump) MODE=--dump ;; --runs) RUNS=$2; shift ;; *) echo "unknown $1" >&2; exit 2 ;; esac
  shift
done
command -v pmbmpd >/dev/null || { echo "pmbmpd not installed (apt-get install pmacct)" >&2; exit 1; }
FIG=$BUILD/bench/bmp/bmp_ingest_figures
REPLAY=$BUILD/tools/replay/vizo-replay
TMP=$(mktemp -d)
PID=""
cleanup() { [ -n "$PID" ] && kill -9 "$PID" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT

INFO=$("$FIG" $MODE --write "$TMP/stream.bmp")
PATHS=$(echo "$INFO" | sed 's/.*"paths":\([0-9]*\).*/\1/')
echo "stream: $INFO"
PORT=$((20000 + $$ % 20000))
HZ=$(getconf CLK_TCK)

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
: >"$TMP/pm.times"; : >"$TMP/ours.times"
for run in $(seq 1 "$RUNS"); do
  printf 'bmp_daemon_ip: 127.0.0.1\nbmp_daemon_port: %s\nbmp_daemon_max_peers: 16\nlogfile: %s/pmbmpd.log\n' \
    "$PORT" "$TMP" >"$TMP/pmbmpd.conf"
  pmbmpd -f "$TMP/pmbmpd.conf" &
  PID=$!
  sleep 1
  cpu() { awk '{print $14+$15}' "/proc/$PID/stat"; }
  T0=$(date +%s.%N); C0=$(cpu)
  "$REPLAY" "$TMP/stream.bmp" "127.0.0.1:$PORT" --half-close --hold-seconds 600 >"$TMP/replay.json" &
  RP=$!
  last=$(cpu); idle=0; tidle=$T0
  for _ in $(seq 1 9000); do   # at most 30 minutes
    sleep 0.2
    c=$(cpu)
    if [ "$c" = "$last" ]; then idle=$((idle + 1)); else idle=0; tidle=$(date +%s.%N); fi
    last=$c
    if [ $idle -ge 15 ] && ! kill -0 $RP 2>/dev/null; then break; fi
  done
  wait $RP || true
  PM=$(echo "$tidle - $T0" | bc)
  echo "pmbmpd run $run: busy ${PM}s, CPU $(echo "scale=2; ($last - $C0) / $HZ" | bc)s, $(grep VmHWM /proc/$PID/status | tr -s ' ')"
  kill "$PID"; sleep 1; kill -9 "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; PID=""
  echo "$PM" >>"$TMP/pm.times"

  OURS=$("$FIG" --read "$TMP/stream.bmp" "$PATHS")
  echo "orvalis-vizo run $run: $OURS"
  echo "$OURS" | sed 's/.*"seconds":\([0-9.]*\).*/\1/' >>"$TMP/ours.times"
done
PMM=$(median <"$TMP/pm.times"); OM=$(median <"$TMP/ours.times")
echo "median: pmbmpd ${PMM}s, orvalis-vizo ${OM}s, ratio $(echo "scale=1; $PMM / $OM" | bc)x"
