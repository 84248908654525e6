#!/usr/bin/env bash
# Key press delay from the browser to the game window, end to end: a browser key event goes over
# the stream's data channel to the server, is injected with XTest and arrives at a stand-in game
# window, which stamps it with the wall clock. Prints the median and p99 over 200 keys.
#
# Usage: bench/input_e2e/run.sh [BUILD_FOLDER | HEARTHPLAY_BINARY XPROBE_BINARY]
# With a build folder (build/release by default) the stand-in window is compiled here, so a
# release build without tests will do. A sanitizer build gives figures for that build only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d /tmp/hp-input-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
if [[ $# -ge 2 ]]; then
  hp_bin=$1 probe_bin=$2
else
  hp_bin=${1:-$root/build/release}/src/cmd/hearthplay
  probe_bin=$tmp/xprobe
  c++ -std=c++20 -O2 "$root/tests/xprobe/xprobe.cpp" -lX11 -o "$probe_bin"
fi
[[ -x "$hp_bin" ]] || { echo "build $hp_bin first (cmake --preset release; target hearthplay)"; exit 1; }
grep -qa -- --stamp "$probe_bin" || { echo "$probe_bin is older than its --stamp option; rebuild hp_xprobe"; exit 1; }
# A display and sound server of its own, so the keys can't land in anybody's desktop.
source "$root/scripts/lib/services.sh"
hp_services_start
trap 'hp_services_stop; rm -rf "$tmp"' EXIT
"$root/tests/e2e/run.sh" "$hp_bin" "$probe_bin" "$here/keys.mjs"
