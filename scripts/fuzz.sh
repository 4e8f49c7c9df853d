#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a short while each
# (default 20 s; the first argument overrides), with a corpus under build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset fuzz >/dev/null
targets=$(sed -n 's/^rw_add_fuzz(\([a-z0-9_]*\).*/\1/p' fuzz/*.cmake)
# shellcheck disable=SC2086
cmake --build --preset fuzz --target $targets
for t in $targets; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s" >&2
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 "$corpus" \
    2>"build/fuzz/$t.log" || { tail -40 "build/fuzz/$t.log" >&2; exit 1; }
done
echo "fuzz: all targets ran clean" >&2
