#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, benchmark and demo
# orvalis-vizo. Packages already present are skipped; the package lists are
# refreshed only when something is missing. Needs root (uses sudo if not).
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev libre2-dev libexpected-dev
  libfmt-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (clang + libFuzzer)
  clang lld libclang-rt-14-dev
  # tools used by tests, benchmarks and the demo
  prometheus wrk gobgpd python3 curl openssl
  # RTR client library (route origin validation)
  librtr-dev
  # RTR cache for the rpki tests and the demo
  stayrtr
)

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
