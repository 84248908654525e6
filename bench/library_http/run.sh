#!/usr/bin/env bash
# GET /api/games with 1,000 games at 64 connections: a member's list in each coding, a
# restricted profile's (a collection of 500), a revalidation that is answered 304, and nginx
# serving the member's very bytes (gzip_static on, the same gzip file) beside it, in one run.
# Prints requests/s, p99, bytes on the wire per answer and the server's CPU per request.
# Usage: bench/library_http/run.sh [build-folder] [seconds]   (build with -DHP_BENCH=ON, Release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
# shellcheck disable=SC2034  # read by measure
secs="${2:-10}"
server="$build/bench/library_http/hp_library_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (cmake -DHP_BENCH=ON; target hp_library_http_bench_server)"; exit 1; }
# shellcheck source=../http/measure.sh
. "$here/../http/measure.sh"
bench_setup

hp_port=18773
ng_port=18774
"$server" "$hp_port" > "$work/out" & hp_pid=$!
pids+=("$hp_pid")
for _ in $(seq 300); do grep -q '^ready$' "$work/out" && break; sleep 0.1; done
grep -q '^ready$' "$work/out" || { echo "the bench server did not start"; exit 1; }
token() { awk -v r="$1" '$1 == "session" && $2 == r {print $3}' "$work/out"; }
member="Cookie: hearthplay_session=$(token member)"
kid="Cookie: hearthplay_session=$(token restricted)"
url="http://127.0.0.1:$hp_port/api/games"

# nginx gets the member's list exactly as the server sends it: the plain bytes, and beside
# them the server's own gzip form for gzip_static.
mkdir -p "$work/www"
curl -fs -H "$member" "$url" > "$work/www/games.json"
curl -fs -H "$member" -H "Accept-Encoding: gzip" "$url" > "$work/www/games.json.gz"
etag="$(curl -fsI -H "$member" -H "Accept-Encoding: gzip" "$url" | awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r')"
start_nginx "$ng_port" /api/games <<CONF
  server {
    listen 127.0.0.1:$ng_port;
    location = /api/games {
      default_type application/json;
      alias $work/www/games.json;
      gzip_static on;
    }
  }
CONF

measure_header
measure "member, gzip" "$hp_pid" "$url" "$member" "Accept-Encoding: gzip"
measure "member, gzip, nginx" "$ng_pids" "http://127.0.0.1:$ng_port/api/games" "Accept-Encoding: gzip"
measure "member, br" "$hp_pid" "$url" "$member" "Accept-Encoding: br"
measure "member, uncompressed" "$hp_pid" "$url" "$member"
measure "member, unchanged (304)" "$hp_pid" "$url" "$member" "Accept-Encoding: gzip" "If-None-Match: $etag"
measure "restricted, gzip" "$hp_pid" "$url" "$kid" "Accept-Encoding: gzip"
