#!/usr/bin/env bash
# Installs what is missing, builds the release binary and serves the IPC on
# stdin/stdout with the auth database under var/. Extra arguments are passed through.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
cmake --build --preset release --target mossharbor-ravenwire >&2
mkdir -p var
exec build/release/sidecar/mossharbor-ravenwire --serve --database var/whatsapp-ravenwire.db "$@"
