#!/usr/bin/env bash
# How a real device fares while a hostile one floods the PC: the built server runs in a network
# namespace of its own, the devices in a second one joined to it by a veth pair (a test LAN this
# script makes and removes; nothing leaves the machine). For each flood, flood.py prints the
# p50 and p99 of a real client's GET /api/status during it, and what it could not get.
# Usage (as root): bench/flood/run.sh [hearthplay-binary] [seconds-per-flood]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../../build/release/src/cmd/hearthplay}"
secs="${2:-10}"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --preset release; ninja -C build/release hearthplay)"; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "needs root for the test LAN (ip netns)"; exit 1; }

srv=hp-flood-pc
lan=hp-flood-lan
work="$(mktemp -d)"
hp_pid=""
cleanup() {
  set +e
  [[ -n "$hp_pid" ]] && kill "$hp_pid" 2>/dev/null && wait "$hp_pid" 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  ip netns del "$lan" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns del "$srv" 2>/dev/null || true
ip netns del "$lan" 2>/dev/null || true

# The test LAN: the PC at 10.77.0.1, the real device at .2, flooding devices at .3 to .12.
ip netns add "$srv"
ip netns add "$lan"
ip link add hp-flood-a type veth peer name hp-flood-b
ip link set hp-flood-a netns "$srv"
ip link set hp-flood-b netns "$lan"
ip -n "$srv" addr add 10.77.0.1/24 dev hp-flood-a
for i in $(seq 2 12); do ip -n "$lan" addr add "10.77.0.$i/24" dev hp-flood-b; done
for ns in "$srv" "$lan"; do
  ip -n "$ns" link set lo up
done
ip -n "$srv" link set hp-flood-a up
ip -n "$lan" link set hp-flood-b up

mkdir -p "$work/data" "$work/none"
ip netns exec "$srv" env HEARTHPLAY_STEAM_DIR="$work/none" HEARTHPLAY_EPIC_DATA="$work/none" \
  HEARTHPLAY_GOG_DB="$work/none/galaxy.db" XDG_RUNTIME_DIR="$work" \
  "$bin" -headless -portable -data "$work/data" -addr :8770 >"$work/server.out" 2>&1 &
hp_pid=$!
for _ in $(seq 100); do
  ip netns exec "$srv" curl -fs http://127.0.0.1:8770/api/status >/dev/null 2>&1 && break
  sleep 0.1
done
# An account to guess at; the PC itself needs no setup code.
ip netns exec "$srv" curl -fs -X POST -H 'Content-Type: application/json' -H 'X-Hearthplay: 1' \
  -d '{"username":"Alex","password":"correct horse battery"}' http://127.0.0.1:8770/api/setup >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ip netns exec "$lan" python3 "$here/flood.py" --server 10.77.0.1:8770 --seconds "$secs" --log "$work/data/hearthplay.log"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -0 "$hp_pid" 2>/dev/null || { echo "FAIL: the server died"; tail -n 20 "$work/server.out"; exit 1; }
