#!/usr/bin/env bash
# The HTTP frame at 64 connections against nginx serving the same bytes (gzip_static on, the
# same gzip files) in one run: a small JSON answer, a 20 KB JSON answer compressed on the fly,
# and the web app's script bundle; then the bytes a first load of the sign-in page costs in
# each coding. Prints requests/s, p99, bytes on the wire per answer and the servers' CPU per
# request.
# Usage: bench/http/run.sh [build-folder] [seconds]   (build with -DHP_BENCH=ON, Release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
# shellcheck disable=SC2034  # read by measure
secs="${2:-10}"
server="$build/bench/http/hp_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (cmake -DHP_BENCH=ON; target hp_http_bench_server)"; exit 1; }
# shellcheck source=measure.sh
. "$here/measure.sh"
bench_setup

hp_port=18771
ng_port=18772
"$server" "$hp_port" > "$work/out" & hp_pid=$!
pids+=("$hp_pid")
for _ in $(seq 100); do grep -q '^ready$' "$work/out" && break; sleep 0.1; done
grep -q '^ready$' "$work/out" || { echo "the bench server did not start"; exit 1; }
hp="http://127.0.0.1:$hp_port"

# nginx serves what the server sends: each file's plain bytes, and the server's own gzip form
# beside it for gzip_static.
www="$work/www"
mkdir -p "$www/assets" "$www/api/bench"
curl -fs "$hp/" > "$www/index.html"
mapfile -t assets < <(grep -o '/assets/[^"]*' "$www/index.html")
page=(/ /favicon.svg /manifest.webmanifest "${assets[@]}")
for p in "${page[@]}" /api/bench/ping /api/bench/list; do
  f="$www$p"
  [[ $p == / ]] && f="$www/index.html"
  curl -fs "$hp$p" > "$f"
  curl -fs -H "Accept-Encoding: gzip" "$hp$p" > "$f.gz"
  # A file the server sends plain has no gzip form to serve.
  cmp -s "$f" "$f.gz" && rm "$f.gz"
done
script="$(grep -o '/assets/[^"]*\.js' "$www/index.html" | head -1)"

start_nginx "$ng_port" /api/bench/ping <<CONF
  types { text/html html; text/javascript js; text/css css; image/svg+xml svg; application/manifest+json webmanifest; }
  gzip_static on;
  server {
    listen 127.0.0.1:$ng_port;
    root $www;
    location /api/bench/ { default_type application/json; }
  }
CONF
ng="http://127.0.0.1:$ng_port"

measure_header
measure "JSON ping" "$hp_pid" "$hp/api/bench/ping"
measure "JSON ping, nginx" "$ng_pids" "$ng/api/bench/ping"
measure "JSON 20 KB, gzip" "$hp_pid" "$hp/api/bench/list" "Accept-Encoding: gzip"
measure "JSON 20 KB, gzip, nginx" "$ng_pids" "$ng/api/bench/list" "Accept-Encoding: gzip"
measure "script bundle, gzip" "$hp_pid" "$hp$script" "Accept-Encoding: gzip"
measure "script bundle, gzip, nginx" "$ng_pids" "$ng$script" "Accept-Encoding: gzip"
measure "script bundle, br" "$hp_pid" "$hp$script" "Accept-Encoding: br"
measure "script bundle, uncompressed" "$hp_pid" "$hp$script"

# A first load of the sign-in page: every file it fetches, as a browser that takes each
# coding would get them (status lines and headers included).
echo
printf '%-34s %14s\n' "first load of the sign-in page" "bytes"
for accept in "" "gzip" "gzip, deflate, br"; do
  total=0
  for p in "${page[@]}"; do
    n="$(curl -s -o /dev/null -w '%{size_header} %{size_download}' ${accept:+-H "Accept-Encoding: $accept"} "$hp$p" |
      awk '{print $1 + $2}')"
    total=$((total + n))
  done
  printf '%-34s %14s\n' "Accept-Encoding: ${accept:-(none)}" "$total"
done
