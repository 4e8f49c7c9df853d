#!/usr/bin/env bash
# Builds the tests of the layers that share state across threads (the async
# kit, the store, the sidecar) with ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset tsan >/dev/null
targets="rw_common_test rw_client_store_test rw_client_sqlstore_test rw_sidecar_test"
# shellcheck disable=SC2086
cmake --build --preset tsan --target $targets
# Only what was built: the other test binaries stay unbuilt in this tree.
ctest --preset tsan -E '_NOT_BUILT$' "$@"
