#!/usr/bin/env bash
# Builds every libFuzzer target with clang into build-fuzz/ and gives each a
# short run from its seed corpus, so a decoder that crashes on the seeds or
# on what a minute of mutation finds fails CI. Run: scripts/fuzz.sh [seconds]
# (default 60 for the BMP stream decoder, which sees the most hostile input,
# and a third of that for the others).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz

SECONDS_MAIN=${1:-60}
SECONDS_OTHER=$(( (SECONDS_MAIN + 2) / 3 ))

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVIZO_FUZZ=ON -DVIZO_TESTS=OFF -DVIZO_BENCH=OFF >/dev/null
TARGETS=(bmp_stream_fuzz bmp_update_fuzz bmp_store_fuzz api_request_fuzz api_forwarded_fuzz api_handler_fuzz
  config_load_fuzz config_fabric_fuzz metrics_procfs_fuzz rib_trie_fuzz rpcapi_table_fuzz
  rpcapi_summary_fuzz rpcapi_answer_fuzz rpcapi_client_fuzz search_params_fuzz
  rpki_stream_fuzz rpki_table_fuzz
  cluster_stored_fuzz
  api_stream_params_fuzz
  web_static_fuzz
  cluster_message_fuzz)
ninja -C build-fuzz -j"${VIZO_JOBS:-$(nproc)}" "${TARGETS[@]}"

# The real CLI outputs beside the repository (a robustness corpus that is not
# ours to copy in), when present.
CLI_REAL=../shared/testdata/cli-real

# name seconds seeds... (directories, or single files, which are gathered
# into one more seed directory; missing ones are skipped)
run() {
  local name=$1 secs=$2
  shift 2
  local work
  work=$(mktemp -d)
  local seeds=() files
  files=$(mktemp -d)
  for d in "$@"; do
    if [ -d "$d" ]; then
      seeds+=("$d")
    elif [ -f "$d" ]; then
      cp "$d" "$files/"
    fi
  done
  [ -n "$(ls -A "$files")" ] && seeds+=("$files")
  echo "fuzz: $name for ${secs}s"
  # The first directory collects new inputs; the seed folders are only read.
  build-fuzz/fuzz/"${name%%_*}"/"$name" -max_total_time="$secs" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 "$work" "${seeds[@]}" 2>"$work.log" ||
    { tail -50 "$work.log"; rm -rf "$work" "$work.log" "$files"; return 1; }
  grep -E '^stat::number_of_executed_units' "$work.log" || true
  rm -rf "$work" "$work.log" "$files"
}

# Each fuzzer takes one core; as many run at once as the build may use, so
# the whole run costs the wall time of its share, not of every target.
JOBS=${VIZO_JOBS:-$(nproc)}
pids=()
failed=0
start() {
  run "$@" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
}

start bmp_stream_fuzz "$SECONDS_MAIN" fuzz/bmp/corpus/stream
start bmp_update_fuzz "$SECONDS_OTHER" fuzz/bmp/corpus/update
start bmp_store_fuzz "$SECONDS_OTHER" fuzz/bmp/corpus/stream
start api_request_fuzz "$SECONDS_OTHER" fuzz/api/corpus/*
start api_forwarded_fuzz "$SECONDS_OTHER" fuzz/api/corpus/forwarded
start api_handler_fuzz "$SECONDS_OTHER" fuzz/api/corpus/http
start config_load_fuzz "$SECONDS_OTHER" fuzz/config/corpus/load
start config_fabric_fuzz "$SECONDS_OTHER" fuzz/config/corpus/fabric
start cluster_stored_fuzz "$SECONDS_OTHER" fuzz/cluster/corpus
start metrics_procfs_fuzz "$SECONDS_OTHER" fuzz/metrics/corpus/*
start rib_trie_fuzz "$SECONDS_OTHER"
start rpcapi_table_fuzz "$SECONDS_OTHER" tests/rpcapi/testdata "$CLI_REAL"
start rpcapi_summary_fuzz "$SECONDS_OTHER" tests/rpcapi/testdata "$CLI_REAL"
start rpcapi_answer_fuzz "$SECONDS_OTHER" fuzz/rpcapi/corpus/answer
start rpcapi_client_fuzz "$SECONDS_OTHER" fuzz/rpcapi/corpus/http
start search_params_fuzz "$SECONDS_OTHER" fuzz/search/corpus
start rpki_stream_fuzz "$SECONDS_OTHER" fuzz/rpki/corpus/stream
start rpki_table_fuzz "$SECONDS_OTHER"
start api_stream_params_fuzz "$SECONDS_OTHER" fuzz/api/corpus/stream
start web_static_fuzz "$SECONDS_OTHER" fuzz/web/corpus
start cluster_message_fuzz "$SECONDS_OTHER" fuzz/cluster/corpus

for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit "$failed"
