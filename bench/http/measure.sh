# shellcheck shell=bash
# Sourced by the run.sh scripts that compare the server with nginx: one wrk round at 64
# connections and the figures the README table takes.
#
#   measure <label> <server pids (quoted, space-separated)> <url> [header ...]
#
# prints one row: label, requests/s, p99, bytes on the wire per answer (status line, headers
# and body, as curl counts them for the same request), and the server's CPU time per request
# (user + system of the given processes, over the round). Set `secs` before calling.

hp_cpu_ticks() {  # pids... -> utime + stime of them all, in clock ticks
  local total=0 p f
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] || continue
    # Fields 14 and 15 after the command name, which may hold spaces: cut at the last ")".
    f="$(sed 's/.*) //' "/proc/$p/stat")"
    total=$((total + $(awk '{print $12 + $13}' <<<"$f")))
  done
  echo "$total"
}

measure_header() {
  printf '%-34s %12s %10s %14s %14s\n' case "requests/s" p99 "bytes/answer" "CPU/request"
}

measure() {
  local label="$1" pids="$2" url="$3"
  shift 3
  local args=() curl_args=() h
  for h in "$@"; do
    args+=(-H "$h")
    curl_args+=(-H "$h")
  done
  local wire
  wire="$(curl -s -o /dev/null -w '%{size_header} %{size_download} %{http_code}' "${curl_args[@]}" "$url")"
  local bytes=$(( $(cut -d' ' -f1 <<<"$wire") + $(cut -d' ' -f2 <<<"$wire") ))
  local before after out rps p99 requests
  # shellcheck disable=SC2086
  before="$(hp_cpu_ticks $pids)"
  # shellcheck disable=SC2154  # secs: set by the caller
  out="$(wrk -t2 -c64 -d"${secs}s" --timeout 30s --latency "${args[@]}" "$url")"
  # shellcheck disable=SC2086
  after="$(hp_cpu_ticks $pids)"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  local cpu
  cpu="$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { if (n > 0) printf "%.1f us", t / hz / n * 1e6; else print "-" }')"
  printf '%-34s %12s %10s %14s %14s\n' "$label" "$rps" "$p99" "$bytes" "$cpu"
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */  warning: /' || true
}

# The pids of a process and its direct children (nginx: the master and its workers).
with_children() {
  local p="$1"
  echo "$p $(ps -o pid= --ppid "$p" | tr '\n' ' ')"
}
