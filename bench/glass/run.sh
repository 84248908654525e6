#!/usr/bin/env bash
# Glass-to-glass latency of a real stream, and how much of it FFmpeg alone accounts for.
#
# Rerun (from the repository root):
#   cmake --preset debug -B build/h-glass -DHP_BENCH=ON -DHP_TESTS=OFF -DHP_SANITIZE=OFF \
#     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHP_MODULES_ONLY=core
#   ninja -C build/h-glass hp_bench_clockpaint hp_bench_rtpsink
#   bench/glass/run.sh build/e2e-bin/hearthplay build/h-glass [SECONDS]
# (SECONDS measured per run, default 20, after 3 s of warm-up; HP_GLASS_CONFIGS=720p60,1080p30
# by default, HEIGHTpFPS each; HP_GLASS_MOTION=1 pans a noise field around the code band, so the
# encoder has a game's amount of change to code. It starts its own virtual display, sound server, server and
# browser, and stops them all on the way out.)
#
# Method. hp_bench_clockpaint paints CLOCK_REALTIME in milliseconds as a band of black and white
# cells across the middle of the 1920x1080 display, 120 times a second, each paint landing
# whole. Everything below reads that code from a picture and subtracts it from its own wall
# clock; all parts run on this machine, so they share the clock and no offset is guessed.
#   - Glass: the built server streams the display (libx264, "show now", no game) to headless
#     Chromium, which makes its offer as the player does and asks for the size and frame rate
#     in the start request (automatic bit rate). For every frame the page is handed
#     (requestVideoFrameCallback) it copies the middle rows of that frame's luma plane
#     (VideoFrame.copyTo; a canvas only when the frame can't be mapped), reads the code and
#     subtracts it from Date.now() taken at the start of the callback. The same callback's receiveTime
#     (last packet of that frame in) and expectedDisplayTime are kept too. Headless Chromium
#     has no real screen: "presented" is when the frame is handed to the page for display.
#   - FFmpeg alone: while the stream runs, the server's video FFmpeg command line is read
#     from /proc, so it is the command the server built, argument for argument. After the
#     stream ends, that command runs again on its own with only the RTP port changed to
#     hp_bench_rtpsink's, which stamps every packet in the kernel (SO_TIMESTAMPNS) and keeps
#     the H.264 (server and browser stay up, idle). The capture is decoded afterwards; the n-th decoded picture is the n-th
#     picture received (no B-frames), and its code is subtracted from the receive time of
#     its first RTP packet.
#   - Server hold: while the browser measures, wiretap.py watches the loopback interface (it
#     needs CAP_NET_RAW; without it that line is left out) and times each frame from FFmpeg's
#     RTP into the pump to the server's SRTP out to the browser, whose RTP header stays
#     readable. The details also give the CPU the server and its FFmpeg used, and the most
#     bytes seen waiting in the pump's socket and in any other UDP socket (/proc/net/udp).
#     Its frames are all that left FFmpeg, the browser's only those it could show: when
#     packets are lost the browser skips frames, and the two sets differ.
# Both start from the moment the clock was read for painting; the code a capture grabs is
# up to one paint interval (8 ms) old by then, the same share in both figures, so their
# difference is what the server's pump, WebRTC and the browser add.
# Each configuration runs once more from a browser that offers no H.264 (as Firefox without
# OpenH264), so the PC sends VP8 made by libvpx; the report puts its figures and its FFmpeg's
# CPU beside H.264's.
# The 720p60 stream runs a second time with the playout-delay extension's value 00 00 00
# (HEARTHPLAY_BENCH_PLAYOUT_DELAY=0) when the server binary knows that switch.
# Without HP_GLASS_MOTION the picture is static apart from the code band: the encoder has far
# less to do than with a game, and most frames fit in one or two packets.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
hp_bin=$(realpath "${1:?usage: run.sh HEARTHPLAY_BINARY BENCH_BUILD_FOLDER [SECONDS]}")
build=$(realpath "${2:?usage: run.sh HEARTHPLAY_BINARY BENCH_BUILD_FOLDER [SECONDS]}")
seconds=${3:-20}
configs=${HP_GLASS_CONFIGS:-720p60,1080p30}
paint_args=()
[[ "${HP_GLASS_MOTION:-0}" == 1 ]] && paint_args=(--motion)
painter="$build/bench/glass/hp_bench_clockpaint"
sink="$build/bench/glass/hp_bench_rtpsink"
chromium=${CHROMIUM:-/usr/bin/chromium}
for f in "$painter" "$sink"; do
  [[ -x "$f" ]] || { echo "build $f first (see the header of $0)"; exit 1; }
done
[[ -x "$hp_bin" ]] || { echo "no server binary at $hp_bin"; exit 1; }
[[ -x "$chromium" ]] || { echo "chromium is not installed"; exit 1; }
[[ -d "$root/tests/e2e/node_modules/playwright-core" ]] || { echo "playwright-core is missing (npm ci in tests/e2e)"; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed"; exit 1; }

source "$root/scripts/lib/services.sh"
hp_services_start
[[ -n "${DISPLAY:-}" ]] || { echo "no virtual display could be started"; exit 1; }

work=$(mktemp -d /tmp/hp-glass.XXXXXX)
hp_pid=""
paint_pid=""
node_pid=""
browser_sink=""

stop_server() {
  [[ -n "$hp_pid" ]] || return 0
  # Its FFmpeg runs end with an orderly stop; should it not come, they go with it.
  local children c
  children=$(pgrep -P "$hp_pid" || true)
  kill -TERM "$hp_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$hp_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$hp_pid" 2>/dev/null || true
  wait "$hp_pid" 2>/dev/null || true
  for c in $children; do
    [[ "$(tr '\0' ' ' 2>/dev/null <"/proc/$c/cmdline")" == *rtp://127.0.0.1* ]] && kill -KILL "$c" 2>/dev/null
  done
  hp_pid=""
}

cleanup() {
  local status=$?
  set +e
  [[ -n "$node_pid" ]] && kill -TERM "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  stop_server
  if [[ -n "$paint_pid" ]]; then
    kill -TERM "$paint_pid" 2>/dev/null
    wait "$paint_pid" 2>/dev/null
  fi
  # Browsers, receivers and FFmpeg runs of ours carry the work folder in their command lines.
  for p in $(pgrep -f -- "$work" || true); do
    [[ "$p" != "$$" ]] && kill -KILL "$p" 2>/dev/null
  done
  [[ -n "$browser_sink" ]] && pactl unload-module "$browser_sink" 2>/dev/null
  rm -rf "$work"
  hp_services_stop
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The start request names a game, so the library holds one entry; it is never launched.
mkdir -p "$work/steam/steamapps/common/Desk" "$work/none" "$work/xdg/data" "$work/xdg/config"
cat >"$work/steam/steamapps/appmanifest_4242.acf" <<'ACF'
"AppState"
{
	"appid"		"4242"
	"name"		"Desk"
	"StateFlags"		"4"
	"installdir"		"Desk"
	"SizeOnDisk"		"1"
}
ACF

# The browser plays the stream's sound into a sink of its own, not into the captured one.
if [[ -n "${PULSE_SERVER:-}" ]] && command -v pactl >/dev/null; then
  browser_sink=$(pactl load-module module-null-sink sink_name=hp_glass_browser 2>/dev/null || true)
fi

"$painter" "${paint_args[@]+"${paint_args[@]}"}" >"$work/painter.out" 2>&1 &
paint_pid=$!
for _ in $(seq 150); do grep -q painting "$work/painter.out" && break; sleep 0.1; done
grep -q painting "$work/painter.out" || { cat "$work/painter.out"; echo "the clock painter did not start"; exit 1; }

start_server() {  # start_server NAME [VAR=VALUE ...]
  local name=$1
  shift
  local data="$work/data-$name"
  mkdir -p "$data" && mkdir -m 0700 -p "$work/run-$name"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env "$@" HEARTHPLAY_STEAM_DIR="$work/steam" HEARTHPLAY_EPIC_DATA="$work/none" HEARTHPLAY_GOG_DB="$work/none/galaxy.db" \
    XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_DATA_DIRS="$work/xdg/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" XDG_RUNTIME_DIR="$work/run-$name" \
    "$hp_bin" -headless -portable -data "$data" -addr "127.0.0.1:$port" >"$work/server-$name.out" 2>&1 &
  hp_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 300); do
    curl -fs "$url/api/status" >/dev/null 2>&1 && return 0
    kill -0 "$hp_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/server-$name.out"
  echo "the server did not start"
  exit 1
}

measure() {  # measure LABEL CONFIGS [--ffmpeg-alone]
  # In the background and waited for, so a signal to this script is acted on at once.
  HP_URL="$url" HP_PID="$hp_pid" HP_WORK="$work" HP_RTPSINK="$sink" CHROMIUM="$chromium" \
    timeout -k 5 900 node "$here/glass.mjs" --label "$1" --configs "$2" --seconds "$seconds" --out "$work/results.jsonl" "${@:3}" &
  node_pid=$!
  wait "$node_pid"
  node_pid=""
}

echo "conditions: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start; server $hp_bin"
head -n 1 "$work/painter.out"
start_server product
measure product "$configs" --ffmpeg-alone
stop_server

start_server vp8
measure vp8 "$configs" --codec vp8
stop_server

if [[ ",$configs," != *,720p60,* ]]; then
  :
elif grep -qa HEARTHPLAY_BENCH_PLAYOUT_DELAY "$hp_bin"; then
  start_server delay0 HEARTHPLAY_BENCH_PLAYOUT_DELAY=0
  measure "playout delay 0" 720p60
  stop_server
else
  echo "note: this server binary does not read HEARTHPLAY_BENCH_PLAYOUT_DELAY; the playout-delay 0 run is left out"
fi

kill -TERM "$paint_pid" && wait "$paint_pid" || true
paint_pid=""
node "$here/glass.mjs" --report "$work/results.jsonl"
echo
echo "conditions: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(cat "$work/painter.out" | tail -n 1)"
