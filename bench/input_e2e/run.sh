#!/usr/bin/env bash
# Key press delay from the browser to the game window, end to end: a browser key event goes over
# the stream's data channel to the server, is injected with XTest and arrives at a stand-in game
# window, which stamps it with the wall clock. Prints the median and p99 over 200 keys.
#
# Usage: bench/input_e2e/run.sh [BUILD_FOLDER | HEARTHPLAY_BINARY XPROBE_BINARY]
# (build/release by default; the stand-in window must know --stamp). A sanitizer build gives
# figures for that build only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ $# -ge 2 ]]; then
  hp_bin=$1 probe_bin=$2
else
  build=${1:-$root/build/release}
  hp_bin=$build/src/cmd/hearthplay probe_bin=$build/tests/xprobe/hp_xprobe
fi
for b in "$hp_bin" "$probe_bin"; do
  [[ -x "$b" ]] || { echo "build $b first (targets hearthplay and hp_xprobe)"; exit 1; }
done
grep -qa -- --stamp "$probe_bin" || { echo "$probe_bin is older than its --stamp option; rebuild hp_xprobe"; exit 1; }
# A display and sound server of its own, so the keys can't land in anybody's desktop.
source "$root/scripts/lib/services.sh"
hp_services_start
"$root/tests/e2e/run.sh" "$hp_bin" "$probe_bin" "$here/keys.mjs"
