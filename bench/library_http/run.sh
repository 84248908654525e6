#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/games with 1,000 games at 64 connections,
# for a member (every game) and a restricted profile (a collection of 500).
# Usage: bench/library_http/run.sh [build-folder] [seconds]   (build with -DHP_BENCH=ON, Release)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
secs="${2:-10}"
server="$build/bench/library_http/hp_library_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (cmake -DHP_BENCH=ON; target hp_library_http_bench_server)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)"; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=18773
"$server" "$port" > "$work/out" & pid=$!
for _ in $(seq 300); do grep -q '^ready$' "$work/out" && break; sleep 0.1; done
grep -q '^ready$' "$work/out" || { echo "the bench server did not start"; exit 1; }

printf '%-12s %12s %10s %12s\n' viewer "requests/s" p99 "bytes/answer"
for role in member restricted; do
  token="$(awk -v r="$role" '$1 == "session" && $2 == r {print $3}' "$work/out")"
  url="http://127.0.0.1:$port/api/games"
  bytes="$(curl -fs -H "Cookie: hearthplay_session=$token" "$url" | wc -c)"
  out="$(wrk -t2 -c64 -d"${secs}s" --timeout 30s --latency -H "Cookie: hearthplay_session=$token" "$url")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  printf '%-12s %12s %10s %12s\n' "$role" "$rps" "$p99" "$bytes"
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */  warning: /' || true
done
