# shellcheck shell=bash
# Sourced by the run.sh scripts that compare the server with nginx: the work folder, nginx
# started beside the server, one wrk round at 64 connections and the figures the README table
# takes.
#
#   bench_setup               checks the tools, makes $work (removed on exit) and $pids
#                             (stopped on exit)
#   start_nginx <port> <path> runs nginx with the http block read from standard input, waits
#                             until <path> answers, sets $ng_pid and $ng_pids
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

bench_setup() {
  command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)"; exit 1; }
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [[ -x "$nginx_bin" ]] || { echo "nginx is missing (scripts/bootstrap installs nginx-light)"; exit 1; }
  work="$(mktemp -d)"
  # nginx's workers drop to an unprivileged user, who must be able to read what they serve.
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

start_nginx() {
  local port="$1" probe="$2"
  {
    cat <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
CONF
    cat
    echo "}"
  } > "$work/nginx.conf"
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" & ng_pid=$!
  pids+=("$ng_pid")
  for _ in $(seq 50); do curl -fs "http://127.0.0.1:$port$probe" >/dev/null && break; sleep 0.1; done
  # shellcheck disable=SC2034  # read by the caller
  ng_pids="$(with_children "$ng_pid")"
}
