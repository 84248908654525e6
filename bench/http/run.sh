#!/usr/bin/env bash
# Requests per second and p99 latency of the HTTP frame at 64 connections, for a small
# JSON endpoint and a static asset, with nginx serving the same bytes beside it.
# Usage: bench/http/run.sh [build-folder] [seconds]   (build with -DHP_BENCH=ON, Release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
secs="${2:-10}"
server="$build/bench/http/hp_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (cmake -DHP_BENCH=ON; target hp_http_bench_server)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/assets" "$work/www/api/bench"
echo '<!doctype html><title>Hearthplay</title>' > "$work/www/index.html"
head -c 16384 /dev/urandom | base64 -w 100 | head -c 16384 > "$work/www/assets/app-bench.js"

hp_port=18771
ng_port=18772
"$server" "$work/www" "$hp_port" & pids+=($!)
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$hp_port/api/bench/ping" >/dev/null && break; sleep 0.1; done
# nginx serves the very bytes the JSON endpoint answers with.
curl -fs "http://127.0.0.1:$hp_port/api/bench/ping" > "$work/www/api/bench/ping"

cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json ping; text/javascript js; }
  server {
    listen 127.0.0.1:$ng_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" & pids+=($!)
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$ng_port/api/bench/ping" >/dev/null && break; sleep 0.1; done

measure() {  # url -> "rps p99"
  local out rps p99
  out="$(wrk -t2 -c64 -d"${secs}s" --latency "$1")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

printf '%-12s %-10s %12s %10s\n' target server "requests/s" p99
for target in json asset; do
  path=/api/bench/ping
  [[ $target == asset ]] && path=/assets/app-bench.js
  read -r hp_rps hp_p99 < <(measure "http://127.0.0.1:$hp_port$path")
  read -r ng_rps ng_p99 < <(measure "http://127.0.0.1:$ng_port$path")
  printf '%-12s %-10s %12s %10s\n' "$target" hearthplay "$hp_rps" "$hp_p99"
  printf '%-12s %-10s %12s %10s\n' "$target" nginx "$ng_rps" "$ng_p99"
  awk -v a="$hp_rps" -v b="$ng_rps" -v t="$target" 'BEGIN { printf "%-12s ratio hearthplay/nginx: %.2f\n", t, a / b }'
done
