#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a short while each
# (default 20 s; the first argument overrides), with a corpus under
# build/fuzz/corpus/<name>_fuzz. Before a target runs, its seeds go into that
# corpus: the files of fuzz/seeds/<name>/ and what its generator <name>_seeds
# writes, when either exists; fuzz/<name>.dict, when it exists, is its
# dictionary. docs/fuzzing.md describes the convention.
#
# RW_FUZZ_SEED sets libFuzzer's random seed (default 1), so that a run is
# repeatable apart from where the time limit cuts it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
random_seed="${RW_FUZZ_SEED:-1}"
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset fuzz >/dev/null
targets=$(sed -n 's/^rw_add_fuzz(\([a-z0-9_]*\).*/\1/p' fuzz/*.cmake)
generators=$(sed -n 's/^rw_add_fuzz_seeds(\([a-z0-9_]*\).*/\1/p' fuzz/*.cmake)
# shellcheck disable=SC2086
cmake --build --preset fuzz --target $targets $generators

# The first of the given paths that exists, or nothing.
first_existing() {
  local p
  for p in "$@"; do
    if [[ -e $p ]]; then
      echo "$p"
      return
    fi
  done
}

mkdir -p build/fuzz/artifacts
for t in $targets; do
  name="${t%_fuzz}"
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"

  # Seeds: checked-in files, then the generator's. Both are optional.
  seeds_dir=$(first_existing "fuzz/seeds/$name" "fuzz/seeds/$t")
  if [[ -n $seeds_dir ]]; then
    find "$seeds_dir" -maxdepth 1 -type f -exec cp -t "$corpus" {} +
  fi
  if grep -qx "${name}_seeds" <<<"$generators"; then
    "build/fuzz/fuzz/${name}_seeds" "$corpus" || {
      echo "fuzz: the seed generator of $t failed" >&2
      exit 1
    }
  fi
  flags=()
  dict=$(first_existing "fuzz/$name.dict" "fuzz/$t.dict")
  [[ -n $dict ]] && flags+=("-dict=$dict")

  log="build/fuzz/$t.log"
  echo "fuzz: $t for ${seconds}s (corpus $(find "$corpus" -type f | wc -l) files${dict:+, $dict})" >&2
  "build/fuzz/fuzz/$t" -max_total_time="$seconds" -seed="$random_seed" -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$t-" "${flags[@]}" "$corpus" \
    >"$log" 2>&1 || {
    tail -40 "$log" >&2
    echo "fuzz: $t failed; the input is in build/fuzz/artifacts/, the log in $log" >&2
    exit 1
  }
  # The last status line: coverage counters, features, corpus size.
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  echo "fuzz: $t: ${done_line#*DONE}" | tr -s ' ' >&2
done
echo "fuzz: all targets ran clean" >&2
