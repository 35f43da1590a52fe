#!/usr/bin/env bash
# Builds a release binary and runs the daemon in the foreground on
# examples/config.yaml and examples/fabric-map.json. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZO_TESTS=OFF -DVIZO_BENCH=OFF
ninja -C build-release -j2

# The example's polled switch reads its credentials from this variable.
export VIZO_DEMO_SWITCH_AUTH="${VIZO_DEMO_SWITCH_AUTH:-demo:demo}"

feed_pids=()
stop_feed() {
  for pid in "${feed_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_feed EXIT

# ---- demo feed --------------------------------------------------------------
# Started here in the background, each with its pid appended to feed_pids so
# that it is stopped when the daemon exits:
#   - two BMP replays connecting from 127.0.0.2 and 127.0.0.3 to the
#     daemon's 127.0.0.1:5000;
#   - a fake switch answering the JSON-RPC commands on 127.0.0.1:8443.

# The bundled BMP streams (examples/demo.bmp and demo2.bmp, written by
# vizo-demo-stream) from 127.0.0.2 and 127.0.0.3 once the daemon listens;
# each connection stays open, so its router stays up, until the daemon
# closes it or the demo ends.
for feed in "examples/demo.bmp 127.0.0.2" "examples/demo2.bmp 127.0.0.3"; do
  read -r file source <<<"$feed"
  (
    for _ in $(seq 1 150); do
      # A probe from 127.0.0.1, an address no vantage uses: closed at once.
      if (exec 3<>/dev/tcp/127.0.0.1/5000) 2>/dev/null; then break; fi
      sleep 0.2
    done
    exec build-release/tools/replay/vizo-replay "$file" 127.0.0.1:5000 \
      --source "$source" >/dev/null
  ) &
  feed_pids+=($!)
done

# The fake switch (tools/fake_switch) for leaf1.demo.example, over HTTPS with
# a self-signed certificate made at its start. The daemon verifies switches'
# certificates; SSL_CERT_FILE makes it trust exactly this one. The switch
# checks the same VIZO_DEMO_SWITCH_AUTH credentials the daemon sends.
switch_dir="$(mktemp -d)"
trap 'stop_feed; rm -rf "$switch_dir"' EXIT
python3 tools/fake_switch/fake_switch.py --listen 127.0.0.1:8443 --tls \
  --cert-out "$switch_dir/switch.pem" --port-file "$switch_dir/port" \
  --auth-env VIZO_DEMO_SWITCH_AUTH &
feed_pids+=($!)
for _ in $(seq 1 100); do
  [ -f "$switch_dir/port" ] && break
  sleep 0.1
done
export SSL_CERT_FILE="$switch_dir/switch.pem"
# ---- end of demo feed -------------------------------------------------------

echo "demo: API on http://127.0.0.1:8080 (Ctrl-C to stop)"
build-release/cmd/orvalis-vizo/orvalis-vizo -config examples/config.yaml
