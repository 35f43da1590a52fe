#!/usr/bin/env bash
# Builds a release binary and runs the daemon in the foreground on
# examples/config.yaml and examples/fabric-map.json. Ctrl-C stops it.
# The ports can be moved when the defaults are taken:
#   VIZO_DEMO_API_PORT (8080), VIZO_DEMO_BMP_PORT (5000), VIZO_DEMO_SWITCH_PORT (8443),
#   VIZO_DEMO_RTR_PORT (8282), VIZO_DEMO_NATS_PORT (4222), VIZO_DEMO_API2_PORT (8081),
#   VIZO_DEMO_BMP2_PORT (5001)
# VIZO_DEMO_CLUSTER=0 leaves out the NATS server and the second daemon.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh demo
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZO_TESTS=OFF -DVIZO_BENCH=OFF
ninja -C build-release -j2

api_port="${VIZO_DEMO_API_PORT:-8080}"
bmp_port="${VIZO_DEMO_BMP_PORT:-5000}"
switch_port="${VIZO_DEMO_SWITCH_PORT:-8443}"
rtr_port="${VIZO_DEMO_RTR_PORT:-8282}"
nats_port="${VIZO_DEMO_NATS_PORT:-4222}"
api2_port="${VIZO_DEMO_API2_PORT:-8081}"
bmp2_port="${VIZO_DEMO_BMP2_PORT:-5001}"
cluster="${VIZO_DEMO_CLUSTER:-1}"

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
#     daemon's BMP port;
#   - a fake switch answering the JSON-RPC commands on the switch port;
#   - stayrtr, the RPKI cache, serving examples/demo-vrps.json over RTR on
#     the RTR port.

# The bundled BMP streams (examples/demo.bmp and demo2.bmp, written by
# vizo-demo-stream) from 127.0.0.2 and 127.0.0.3 once the daemon listens;
# each connection stays open, so its router stays up, until the daemon
# closes it or the demo ends. demo-r1 then keeps changing: every 30 s its
# eBGP neighbour withdraws three prefixes or announces them again, so the
# history endpoints have something to show.
churn="--then examples/demo-churn-withdraw.bmp --then examples/demo-churn-announce.bmp --every 30"
for feed in "examples/demo.bmp 127.0.0.2 $churn" "examples/demo2.bmp 127.0.0.3"; do
  read -r file source extra <<<"$feed"
  (
    for _ in $(seq 1 150); do
      # A probe from 127.0.0.1, an address no vantage uses: closed at once, and
      # logged as a warning as every unknown source is.
      if (exec 3<>"/dev/tcp/127.0.0.1/$bmp_port") 2>/dev/null; then break; fi
      sleep 0.2
    done
    # shellcheck disable=SC2086 # extra holds several options
    exec build-release/tools/replay/vizo-replay "$file" "127.0.0.1:$bmp_port" \
      --source "$source" $extra >/dev/null
  ) &
  feed_pids+=($!)
done

# The fake switch (tools/fake_switch) for leaf1.demo.example, over HTTPS with
# a self-signed certificate made at its start. The daemon verifies switches'
# certificates; SSL_CERT_FILE makes it trust exactly this one. The switch
# checks the same VIZO_DEMO_SWITCH_AUTH credentials the daemon sends.
switch_dir="$(mktemp -d)"
trap 'stop_feed; rm -rf "$switch_dir"' EXIT
python3 tools/fake_switch/fake_switch.py --listen "127.0.0.1:$switch_port" --tls \
  --cert-out "$switch_dir/switch.pem" --port-file "$switch_dir/port" \
  --auth-env VIZO_DEMO_SWITCH_AUTH &
feed_pids+=($!)
for _ in $(seq 1 100); do
  [ -f "$switch_dir/port" ] && break
  sleep 0.1
done
export SSL_CERT_FILE="$switch_dir/switch.pem"

# The VRPs are made for the demo routes: some valid, some invalid (a wrong
# origin, longer than the ROA allows, an AS 0 ROA, an AS_SET at the end of
# the switch's path), the rest not found. Its HTTP side (metrics) stays on
# loopback too, on a port of the system's choosing.
stayrtr -bind "127.0.0.1:$rtr_port" -cache examples/demo-vrps.json -checktime=false \
  -metrics.addr 127.0.0.1:0 -loglevel warn &
feed_pids+=($!)
# ---- end of demo feed -------------------------------------------------------

# The example configuration with the chosen ports; the fabric map stays
# where the example names it, relative to the repository.
config="$switch_dir/config.yaml"
sed -e "s|127.0.0.1:8080|127.0.0.1:$api_port|" -e "s|127.0.0.1:5000|127.0.0.1:$bmp_port|" \
  -e "s|127.0.0.1:8443|127.0.0.1:$switch_port|" -e "s|127.0.0.1:8282|127.0.0.1:$rtr_port|" \
  examples/config.yaml >"$config"

# Two daemons over one NATS server with JetStream: this one (member demo-a,
# the routers and the switch) exports every route change into the stream
# VIZO_EVENTS and answers for demo-b's vantage too; demo-b holds one more
# router, spine1.demo.example, that never connects (its API on $api2_port).
if [ "$cluster" != 0 ]; then
  nats-server -a 127.0.0.1 -p "$nats_port" -js -sd "$switch_dir/nats" >"$switch_dir/nats.log" 2>&1 &
  feed_pids+=($!)
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null; then break; fi
    sleep 0.1
  done
  printf '\ncluster:\n  servers: [nats://127.0.0.1:%s]\n  name: demo-a\n' "$nats_port" >>"$config"
  cat >"$switch_dir/config-b.yaml" <<EOF_B
listen:
  api: 127.0.0.1:$api2_port
  bmp: 127.0.0.1:$bmp2_port
fabric_map: examples/fabric-map.json
vantages:
  - id: spine1.demo.example
    kind: bmp
    sources: [127.0.0.4]
cluster:
  servers: [nats://127.0.0.1:$nats_port]
  name: demo-b
EOF_B
  build-release/cmd/orvalis-vizo/orvalis-vizo -config "$switch_dir/config-b.yaml" \
    >"$switch_dir/demo-b.log" 2>&1 &
  feed_pids+=($!)
fi

echo "demo: API on http://127.0.0.1:$api_port (Ctrl-C to stop)"
build-release/cmd/orvalis-vizo/orvalis-vizo -config "$config"
