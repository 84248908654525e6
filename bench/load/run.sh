#!/usr/bin/env bash
# The real server under sustained load: 200 connections held by wrk on GET /api/games (a
# library of 1,000 Steam games) and on POST /api/me/heartbeat, each signed in with a session
# made through the API. Prints requests/s, p99, errors (answers outside 2xx plus socket
# errors) and the server's resident memory before and after each run. Exits 1 when any
# request failed or the server did not survive.
#
# Usage: bench/load/run.sh [seconds=60] [hearthplay-binary]
#   (the binary defaults to build/release/src/cmd/hearthplay: cmake --preset release && ninja -C build/release hearthplay)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
secs="${1:-60}"
hp_bin="${2:-$here/../../build/release/src/cmd/hearthplay}"
conns=200
games=1000
[[ "$secs" =~ ^[1-9][0-9]*$ ]] || { echo "seconds must be a positive whole number, not '$secs'"; exit 2; }
[[ -x "$hp_bin" ]] || { echo "build $hp_bin first (cmake --preset release && ninja -C build/release hearthplay)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)"; exit 1; }

work="$(mktemp -d /tmp/hp-load.XXXXXX)"
hp_pid=""
cleanup() {
  local status=$?
  set +e
  if [[ -n "$hp_pid" ]] && kill -0 "$hp_pid" 2>/dev/null; then
    local children
    children=$(pgrep -P "$hp_pid" || true)
    kill -TERM "$hp_pid"
    for _ in $(seq 100); do kill -0 "$hp_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$hp_pid" 2>/dev/null && { echo "hearthplay did not stop within 10 s; killing it"; kill -KILL "$hp_pid"; }
    wait "$hp_pid" 2>/dev/null
    # Whatever the server started (encoder probes) goes with it.
    for c in $children; do
      kill -0 "$c" 2>/dev/null && { echo "a child of hearthplay outlived it; killing it"; kill -KILL "$c"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- a Steam library of 1,000 installed games ----
mkdir -p "$work/steam/steamapps" "$work/none" "$work/data" "$work/xdg/data" "$work/xdg/config"
for ((i = 0; i < games; i++)); do
  id=$((300000 + i))
  printf '"AppState"\n{\n\t"appid"\t\t"%d"\n\t"name"\t\t"Load Test Game %d"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"Game%d"\n\t"LastPlayed"\t\t"%d"\n\t"SizeOnDisk"\t\t"%d"\n}\n' \
    "$id" "$i" "$i" $((1700000000 + i)) $((1000000000 + i)) >"$work/steam/steamapps/appmanifest_$id.acf"
done

# ---- the server, with its own data and instance folders ----
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -m 0700 -p "$work/run"
env HEARTHPLAY_STEAM_DIR="$work/steam" HEARTHPLAY_EPIC_DATA="$work/none" HEARTHPLAY_GOG_DB="$work/none/galaxy.db" \
  XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_RUNTIME_DIR="$work/run" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$hp_bin" -headless -portable -data "$work/data" -addr "127.0.0.1:$port" >"$work/server.out" 2>&1 &
hp_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -fs "$url/api/status" >/dev/null 2>&1 && break
  kill -0 "$hp_pid" 2>/dev/null || { cat "$work/server.out"; echo "hearthplay exited at start"; exit 1; }
  sleep 0.1
done
curl -fs "$url/api/status" >/dev/null || { echo "hearthplay did not answer within 30 s"; exit 1; }

# ---- the first account, a session, and the library scanned ----
api() {  # method path [json-body] -> body; fails on any answer outside 2xx
  curl -fsS -X "$1" -H "X-Hearthplay: 1" -H "Content-Type: application/json" \
    -b "$work/cookies" -c "$work/cookies" ${3:+--data "$3"} "$url$2"
}
api POST /api/setup '{"username":"loadtest","password":"correct horse battery","remember":true}' >/dev/null
rm -f "$work/cookies"
api POST /api/login '{"username":"loadtest","password":"correct horse battery","remember":true}' >/dev/null
token="$(awk '$6 == "hearthplay_session" {print $7}' "$work/cookies")"
[[ -n "$token" ]] || { echo "signing in gave no session cookie"; exit 1; }
api POST /api/admin/library/scan >/dev/null
listed="$(api GET /api/games | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')"
[[ "$listed" == "$games" ]] || { echo "the library lists $listed games, not $games"; exit 1; }
bytes="$(api GET /api/games | wc -c)"
# Art and store details are fetched in the background after a scan; say how much of that was
# still going on while the load ran.
pending() { api GET /api/library/status | python3 -c 'import json, sys; s = json.load(sys.stdin); print("art pending %s, details pending %s" % (s["artPending"], s["metaPending"]))'; }
# One list request at a time, for scale: what 200 connections share.
alone_ms="$(for _ in 1 2 3 4 5; do curl -fsS -o /dev/null -w '%{time_total}\n' -b "$work/cookies" "$url/api/games"; done |
  sort -n | awk 'NR == 3 {printf "%.1f", $1 * 1000}')"
echo "hearthplay on 127.0.0.1:$port: $games games ($bytes bytes per list, ${alone_ms} ms for one list alone), $conns connections, ${secs} s per run"

# ---- the runs ----
# wrk's own count of bad answers leaves out 3xx; the script counts everything outside 2xx.
cat >"$work/load.lua" <<'LUA'
wrk.method = os.getenv("HP_METHOD")
wrk.headers["Cookie"] = "hearthplay_session=" .. os.getenv("HP_TOKEN")
if wrk.method ~= "GET" then wrk.headers["X-Hearthplay"] = "1" end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status < 200 or status > 299 then bad = bad + 1 end
end
function done(summary, latency, requests)
  local non2xx = 0
  for _, t in ipairs(threads) do non2xx = non2xx + t:get("bad") end
  local e = summary.errors
  io.write(string.format("result %d %.1f %.2f %.2f %d %d %d %d %d %d\n", summary.requests,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    non2xx, e.connect, e.read, e.write, e.timeout, e.status))
end
LUA

pending_start="$(pending)"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$hp_pid/status"; }

failed=0
printf '\n%-26s %12s %9s %9s %7s %10s %10s %8s\n' endpoint "requests/s" "p50 ms" "p99 ms" errors "RSS before" "RSS after" growth
# The list runs twice: from a cold start the process grows to what 200 clients in flight need
# (the allocator keeps that memory for the next time), so a leak shows as growth in the second
# run of the same load, not in the first.
for run in "GET /api/games" "GET /api/games again" "POST /api/me/heartbeat"; do
  read -r method path _ <<<"$run"
  before="$(rss_kib)"
  out="$(HP_METHOD="$method" HP_TOKEN="$token" wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s -s "$work/load.lua" "$url$path")"
  kill -0 "$hp_pid" 2>/dev/null || { echo "$run: hearthplay died under load"; tail -n 20 "$work/server.out"; exit 1; }
  after="$(rss_kib)"
  read -r _ total rps p50 p99 non2xx e_conn e_read e_write e_timeout _ < <(grep '^result ' <<<"$out")
  errors=$((non2xx + e_conn + e_read + e_write + e_timeout))
  printf '%-26s %12s %9s %9s %7d %8d MiB %6d MiB %7s\n' "$run" "$rps" "$p50" "$p99" "$errors" \
    $((before / 1024)) $((after / 1024)) "$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }')"
  if ((total == 0)); then
    echo "  $run: no request was answered within the run"
    failed=1
  elif ((errors > 0)); then
    echo "  $run: $total requests, $non2xx answers outside 2xx; socket errors: connect $e_conn, read $e_read, write $e_write, timeout $e_timeout"
    failed=1
  fi
done
echo "library at the start: $pending_start; at the end: $(pending)"
exit "$failed"
