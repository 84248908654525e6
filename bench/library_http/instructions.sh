#!/usr/bin/env bash
# Instructions the server spends per request (valgrind's callgrind) for the cases run.sh
# times: nearly the same on a busy machine as on a quiet one, so changes can be compared
# where wrk's figures can't be taken. Each case is its own server run: one warm-up request,
# then counting switched on for a bounded number of keep-alive requests from one curl.
# Usage: bench/library_http/instructions.sh [build-folder] [requests]   (Release build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
n="${2:-500}"
server="$build/bench/library_http/hp_library_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (cmake -DHP_BENCH=ON; target hp_library_http_bench_server)"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing"; exit 1; }
work="$(mktemp -d)"
pid=""
stop() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT

port=18775
# count <label> <path> <role or -> [header ...]: one server run; prints instructions per request
count() {
  local label="$1" path="$2" role="$3"
  shift 3
  rm -f "$work/cg.out" "$work/out"
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" "$server" "$port" \
    > "$work/out" 2> "$work/valgrind.log" &
  pid=$!
  for _ in $(seq 600); do grep -q '^ready$' "$work/out" && break; sleep 0.5; done
  grep -q '^ready$' "$work/out" || { echo "the bench server did not start"; exit 1; }
  local url="http://127.0.0.1:$port$path" args=() h urls=()
  [[ "$role" != - ]] && args+=(-H "Cookie: hearthplay_session=$(awk -v r="$role" '$1 == "session" && $2 == r {print $3}' "$work/out")")
  for h in "$@"; do
    if [[ "$h" == "If-None-Match: @etag" ]]; then
      h="If-None-Match: $(curl -fsI "${args[@]}" "$url" | awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r')"
    fi
    args+=(-H "$h")
  done
  for _ in $(seq "$n"); do urls+=("$url"); done
  curl -s "${args[@]}" "$url" > /dev/null  # the list is made once per view and version
  callgrind_control --instr=on "$pid" > /dev/null 2>&1
  curl -s "${args[@]}" "${urls[@]}" > /dev/null
  callgrind_control --instr=off "$pid" > /dev/null 2>&1
  stop
  local total
  total="$(awk '/^(summary|totals):/ {t = $2} END {print t + 0}' "$work/cg.out")"
  printf '%-34s %14s\n' "$label" "$(awk -v t="$total" -v n="$n" 'BEGIN {printf "%.0f", t / n}')"
}

printf '%-34s %14s\n' case "instr/request"
count "member, gzip" /api/games member "Accept-Encoding: gzip"
count "member, unchanged (304)" /api/games member "Accept-Encoding: gzip" "If-None-Match: @etag"
count "restricted, gzip" /api/games restricted "Accept-Encoding: gzip"
count "unknown API path (the frame alone)" /api/none -
