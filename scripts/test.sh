#!/usr/bin/env bash
# Installs what is missing, builds with the dev preset (ASan + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev "$@"
