#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only runs dpkg-query and exits quietly.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsodium-dev libsqlite3-dev sqlite3
  libprotobuf-dev protobuf-compiler zlib1g-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets python3-cryptography python3-jsonschema python3-prometheus-client tinyproxy microsocks openssl qrencode
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
