#!/usr/bin/env bash
# Installs the Debian 12 packages that a command of orvalis-vizo needs.
# Packages already present are skipped; the package lists are refreshed only
# when something is missing. Needs root (uses sudo if not).
set -euo pipefail

# The packages of each command, so that each installs only what it uses:
#   build    compile the daemon (what every other set builds on); netbase
#            for /etc/services, since listen addresses may name their port;
#            RTRlib for route origin validation
#            the NATS C client for the export and the cluster
#   demo     scripts/demo.sh: the fake switch and its certificate, stayrtr
#            as the local RPKI cache
#   test     the test suite: GoogleTest, Google Benchmark (the suite's build
#            compiles the benchmarks too), promtool, gobgpd, the OpenAPI check,
#            iproute2 for the network-namespace tests, Chromium and Selenium
#            for the web page's browser tests, stayrtr as an RPKI cache
#            nats-server with JetStream for the cluster tests
#   bench    the benchmark scripts' load generator
#   fuzz     clang with libFuzzer (scripts/fuzz.sh)
#   package  scripts/package.sh: man page, Debian tools, lintian
# Usage: deps.sh [set ...]; no argument means build.
declare -A SETS=(
  [build]="g++ cmake ninja-build pkg-config
           libboost1.81-dev libboost-json1.81-dev
           libssl-dev libcurl4-openssl-dev libyaml-cpp-dev libre2-dev libexpected-dev
           libfmt-dev zlib1g-dev
           netbase
           librtr-dev
           libnats-dev"
  [demo]="python3 openssl
          stayrtr
          nats-server"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev prometheus gobgpd python3 python3-jsonschema
          curl openssl iproute2 chromium chromium-driver python3-selenium
          stayrtr
          nats-server"
  [bench]="libbenchmark-dev wrk"
  [fuzz]="clang lld libclang-rt-14-dev"
  [package]="scdoc dpkg-dev fakeroot lintian systemd"
)

wanted=(build "$@")
PACKAGES=()
for set in "${wanted[@]}"; do
  if [ -z "${SETS[$set]+x}" ]; then
    echo "deps: unknown set $set (${!SETS[*]})" >&2
    exit 2
  fi
  # shellcheck disable=SC2206
  PACKAGES+=(${SETS[$set]})
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps: missing ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  sudo=(sudo)
fi

echo "deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
