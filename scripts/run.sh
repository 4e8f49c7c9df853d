#!/usr/bin/env bash
# Installs what is missing and builds the release binaries, then:
#
#   scripts/run.sh [--auto-scan]      the demo: the simulated service on
#       loopback, the sidecar pointed at it and one new bot driven by the
#       example host (examples/host.py), which draws the QR code in the
#       terminal; after a key press (at once with --auto-scan) the simulated
#       phone scans it; then a contact of the simulated service writes to the
#       bot, the host replies quoting it, the contact decrypts the reply and
#       the host prints the bot's stats (--auto-scan ends the demo there).
#   scripts/run.sh --serve [options]  the bare sidecar for a real host, serving
#       the IPC on stdin/stdout with the auth database under var/; the options
#       go to the sidecar.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release >/dev/null
if [[ "${1:-}" == "--serve" ]]; then
  shift
  cmake --build --preset release --target mossharbor-ravenwire >&2
  mkdir -p var
  exec build/release/sidecar/mossharbor-ravenwire --serve --database var/whatsapp-ravenwire.db "$@"
fi
cmake --build --preset release --target mossharbor-ravenwire rw-fakeservice >&2
exec python3 examples/host.py --demo \
  --sidecar build/release/sidecar/mossharbor-ravenwire \
  --fakeservice build/release/testing/fakeservice/rw-fakeservice "$@"
