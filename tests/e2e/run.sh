#!/usr/bin/env bash
# A real stream from start to end: the built server on the PC side of the test LAN (lan.sh), a
# moving picture and a tone on the test display and sound server, a stand-in game in a small
# Steam library, and headless browsers on a device of that LAN receiving the stream
# (stream.test.mjs does the browser's side and the checks).
#
# Usage: run.sh HEARTHPLAY_BINARY XPROBE_BINARY [TEST_FILE.mjs ...]
# (stream.test.mjs when none is named; the files named run one after another against one
# fresh server)
# Needs DISPLAY (scripts/test starts Xvfb with a window manager), Debian's chromium (and
# firefox-esr for browsers.test.mjs) and root for the test LAN's namespaces; exits 77 (skipped)
# without them. Everything started here is stopped on the way out.
# The journeys get HP_URL (the PC's address on the LAN, for browsers on the device),
# HP_PC_URL (the same server over the PC's loopback), HP_PC_CHROMIUM (a chromium that runs on
# the PC itself) and HP_LAN_PC_NS for commands run on the PC. A run.sh started by a journey
# (runWithSound) uses the LAN of the run around it.
# HP_E2E_SOUND chooses the sound server everything here uses: unset, the one in PULSE_SERVER;
# "none", a socket nobody listens on; "private", a PulseAudio of this run's own that a test may
# stop (its pid is given to the tests as HP_PULSE_PID).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hp_bin=${1:?hearthplay binary}
probe_bin=${2:?xprobe binary}
shift 2
tests=("$@")
[[ ${#tests[@]} -gt 0 ]] || tests=(stream.test.mjs)
for i in "${!tests[@]}"; do [[ "${tests[$i]}" == /* ]] || tests[$i]="$here/${tests[$i]}"; done
chromium=${CHROMIUM:-/usr/bin/chromium}

skip() {
  echo "skipped: $*"
  exit 77
}
[[ -n "${DISPLAY:-}" ]] || skip "DISPLAY is not set (scripts/test starts a virtual display)"
[[ -x "$chromium" ]] || skip "chromium is not installed"
command -v node >/dev/null || skip "node is not installed"
[[ -d "$here/node_modules/playwright-core" ]] || skip "playwright-core is missing (run npm ci in tests/e2e)"
for tool in ffmpeg ffplay xdg-open curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
firefox=${FIREFOX:-/usr/bin/firefox-esr}
if [[ " ${tests[*]} " == *"/browsers.test.mjs "* ]]; then
  [[ -x "$firefox" ]] || skip "firefox-esr is not installed"
  [[ -d "$here/node_modules/puppeteer-core" ]] || skip "puppeteer-core is missing (run npm ci in tests/e2e)"
fi
source "$here/lan.sh"
own_lan=""

work=$(mktemp -d /tmp/hp-e2e.XXXXXX)
pids=()
hp_pid=""
browser_sink=""

# Running, as opposed to gone or a zombie nobody has waited for yet (a test may stop the server
# itself).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# True once `pid` has ended, waiting at most `tenths` tenths of a second.
gone_within() {
  local pid=$1 tenths=$2
  for _ in $(seq "$tenths"); do alive "$pid" || return 0; sleep 0.1; done
  ! alive "$pid"
}
# Asks a helper process to end, then makes sure it has.
stop_helper() {
  kill -TERM "$1" 2>/dev/null || return 0
  gone_within "$1" 30 || kill -KILL "$1" 2>/dev/null
}

cleanup() {
  local status=$?
  set +e
  trap - TERM INT HUP
  if [[ -n "${node_pid:-}" ]]; then
    # timeout(1) runs the test runner in a process group of its own: the whole group goes.
    if alive "$node_pid"; then
      echo "FAIL: the test runner was still running; stopping it"
      kill -TERM -- "-$node_pid" 2>/dev/null
      gone_within "$node_pid" 50
      [[ $status -ne 0 ]] || status=1
    fi
    kill -KILL -- "-$node_pid" 2>/dev/null
  fi
  if [[ -n "$hp_pid" ]]; then
    # An orderly stop ends the stream and its FFmpeg runs; then nothing of ours may be left.
    local children
    children=$(pgrep -P "$hp_pid" || true)
    kill -TERM "$hp_pid" 2>/dev/null
    # It promises 5 s; the sanitizer build on a loaded machine gets more.
    if ! gone_within "$hp_pid" 200; then
      echo "FAIL: hearthplay did not stop within 20 s"
      kill -KILL "$hp_pid"
      status=1
    fi
    wait "$hp_pid"
    local hp_status=$?
    # LeakSanitizer itself sometimes crashes at exit while library threads wind down; that
    # says nothing about our code, unlike a leak or memory error it reports.
    if [[ $hp_status -ne 0 ]] && grep -q "LeakSanitizer has encountered a fatal error" "$work/server.out" &&
      ! grep -q "ERROR: \(LeakSanitizer: detected\|AddressSanitizer\)" "$work/server.out"; then
      echo "note: the leak checker failed at hearthplay's exit (its own fault); not counted"
      hp_status=0
    fi
    if [[ $hp_status -ne 0 ]]; then
      echo "FAIL: hearthplay exited with status $hp_status"
      tail -n 40 "$work/server.out"
      status=1
    fi
    for c in $children; do
      if kill -0 "$c" 2>/dev/null; then
        echo "FAIL: a child of hearthplay outlived it: $(tr '\0' ' ' </proc/$c/cmdline 2>/dev/null)"
        kill -KILL "$c"
        status=1
      fi
    done
  fi
  for p in "${pids[@]+"${pids[@]}"}"; do stop_helper "$p"; done
  # The private sound server's command line names the work folder: let it finish going.
  [[ -n "${pulse_pid:-}" ]] && wait "$pulse_pid" 2>/dev/null
  # Browsers and the stand-in game carry the work folder in their command lines.
  for p in $(pgrep -f -- "$work" || true); do
    if [[ "$p" != "$$" ]] && kill -0 "$p" 2>/dev/null; then
      echo "FAIL: left behind: $(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | cut -c1-200)"
      kill -KILL "$p" 2>/dev/null
      status=1
    fi
  done
  [[ -n "$browser_sink" ]] && timeout -k 1 5 pactl unload-module "$browser_sink" 2>/dev/null
  if [[ -n "$own_lan" ]]; then
    for p in $(ip netns pids "$HP_LAN_PC_NS" 2>/dev/null) $(ip netns pids "$HP_LAN_DEVICE_NS" 2>/dev/null); do
      echo "FAIL: left behind on the test LAN: $(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | cut -c1-200)"
      status=1
    done
    hp_lan_down
  fi
  if [[ $status -ne 0 && $status -ne 77 && -f "$work/data/hearthplay.log" ]]; then
    # The whole log: what went wrong often started long before the failing step.
    local kept
    kept="$here/artifacts/hearthplay-$(basename "${tests[0]}" .test.mjs)-$$.log"
    mkdir -p "$here/artifacts" && cp "$work/data/hearthplay.log" "$kept" && echo "(kept as $kept)"
    echo "---- hearthplay.log"
    cat "$work/data/hearthplay.log"
    echo "---- end of hearthplay.log"
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
# A stop from outside (CTest's time limit, an outer run.sh) still goes through the clean-up.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# ---- the test LAN: this run's own, unless a run around this one made it ----
if [[ -z "${HP_LAN_PC_NS:-}" ]]; then
  hp_lan_up "$work" || skip "$hp_lan_why"
  own_lan=1
fi
on_pc() { ip netns exec "$HP_LAN_PC_NS" "$@"; }
# X and PulseAudio are reached over Unix sockets; only those in the file system cross network
# namespaces, abstract ones don't.
if command -v xdpyinfo >/dev/null && ! on_pc xdpyinfo >/dev/null 2>&1; then
  echo "FAIL: the display $DISPLAY can't be reached from the test LAN (it needs its socket in /tmp/.X11-unix)"
  exit 1
fi

# ---- a Steam library with one stand-in game, started through a steam:// link ----
game_dir="$work/steam/steamapps/common/ProbeQuest"
mkdir -p "$game_dir" "$work/bin" "$work/xdg/data/applications" "$work/xdg/config"
cp "$probe_bin" "$game_dir/probequest"
cat >"$work/steam/steamapps/appmanifest_4242.acf" <<'ACF'
"AppState"
{
	"appid"		"4242"
	"name"		"Probe Quest"
	"StateFlags"		"4"
	"installdir"		"ProbeQuest"
	"SizeOnDisk"		"1048576"
}
ACF
# The pictures Steam keeps of its games, in the newer cache layout: the PC can't reach the
# stores' image hosts here, so these are what the library shows.
art_cache="$work/steam/appcache/librarycache/4242"
mkdir -p "$art_cache"
picture() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$1" -frames:v 1 "$art_cache/$2"; }
picture "gradients=s=600x900:c0=0x1d3557:c1=0xe63946:x0=0:y0=0:x1=600:y1=900" library_600x900.jpg
picture "gradients=s=920x430:c0=0x1d3557:c1=0x457b9d:x0=0:y0=0:x1=920:y1=430" header.jpg
picture "gradients=s=1920x620:c0=0x0b132b:c1=0x3a506b:x0=0:y0=0:x1=1920:y1=620" library_hero.jpg
# A logo on a clear background with wide empty margins, as store logos often come.
picture "nullsrc=s=800x240,format=rgba,geq=r=241:g=250:b=238:a='255*between(X,120,679)*between(Y,60,179)'" logo.png
cat >"$work/bin/steam-link" <<SH
#!/bin/sh
# Stands in for the Steam client: opens the one game of the fixture library.
[ "\$1" = "steam://rungameid/4242" ] || exit 1
exec "$game_dir/probequest" --fullscreen --title "Probe Quest" --log "$work/game.log"
SH
chmod +x "$work/bin/steam-link"
cat >"$work/xdg/data/applications/hp-steam-link.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Steam link stand-in
Exec=$work/bin/steam-link %u
MimeType=x-scheme-handler/steam;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/steam=hp-steam-link.desktop\n' >"$work/xdg/config/mimeapps.list"

# ---- the sound server ----
pulse_pid=""
case "${HP_E2E_SOUND:-}" in
  "") ;;
  none) export PULSE_SERVER="unix:$work/no-sound-server" ;;
  private)
    command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
    mkdir -m 0700 -p "$work/pulse" "$work/pulse/home"
    cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native
load-module module-null-sink sink_name=hp_test rate=48000 channels=2
set-default-sink hp_test
PA
    # The PC's own sound server, on the PC, so it goes with the LAN however the run ends.
    ip netns exec "$HP_LAN_PC_NS" env -u DISPLAY HOME="$work/pulse/home" XDG_RUNTIME_DIR="$work/pulse" \
      pulseaudio -n -F "$work/pulse/default.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
      --use-pid-file=no >"$work/pulse/log" 2>&1 &
    pulse_pid=$!
    pids+=($pulse_pid)
    for _ in $(seq 100); do [[ -S "$work/pulse/native" ]] && break; sleep 0.1; done
    [[ -S "$work/pulse/native" ]] || { cat "$work/pulse/log"; echo "FAIL: the private PulseAudio did not start"; exit 1; }
    export PULSE_SERVER="unix:$work/pulse/native"
    ;;
  *) echo "FAIL: HP_E2E_SOUND must be none or private"; exit 1 ;;
esac

# ---- a moving picture on the display ----
ip netns exec "$HP_LAN_PC_NS" ffplay -loglevel quiet -an -noborder -left 0 -top 0 -f lavfi "testsrc2=size=640x360:rate=30" &
pids+=($!)

# The browser plays what it receives into a sink of its own: playing it into the captured one
# would feed the stream back into itself.
if [[ -n "${PULSE_SERVER:-}" && "${HP_E2E_SOUND:-}" != none ]] && command -v pactl >/dev/null; then
  browser_sink=$(pactl load-module module-null-sink sink_name=hp_e2e_browser 2>/dev/null || true)
fi

port=$(on_pc python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
mkdir -p "$work/data" "$work/none"
# Its own instance folder: a Hearthplay already running for this user must not turn the
# server under test into a second copy that only signals the first one and leaves.
mkdir -m 0700 -p "$work/run"
# On every interface of the PC: its loopback for a browser on the PC, the LAN for the devices.
# Started with `ip netns exec` itself, so that $! is the server and not a shell around it.
ip netns exec "$HP_LAN_PC_NS" env HEARTHPLAY_STEAM_DIR="$work/steam" HEARTHPLAY_EPIC_DATA="$work/none" HEARTHPLAY_GOG_DB="$work/none/galaxy.db" \
  XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_DATA_DIRS="$work/xdg/data" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" XDG_RUNTIME_DIR="$work/run" \
  "$hp_bin" -headless -portable -data "$work/data" -addr ":$port" >"$work/server.out" 2>&1 &
hp_pid=$!

url="http://$HP_LAN_PC_ADDR:$port"
pc_url="http://127.0.0.1:$port"
for _ in $(seq 300); do
  on_pc curl -fs "$pc_url/api/status" >/dev/null 2>&1 && break
  kill -0 "$hp_pid" 2>/dev/null || { cat "$work/server.out"; echo "FAIL: hearthplay exited"; exit 1; }
  sleep 0.1
done

# A browser on the PC itself, for the journeys that are the PC's own (the first-run setup).
cat >"$work/bin/chromium-on-pc" <<SH
#!/bin/sh
exec ip netns exec "$HP_LAN_PC_NS" "$chromium" "\$@"
SH
chmod +x "$work/bin/chromium-on-pc"

# The journeys' own limit stays well inside CTest's (420 s), so that the clean-up above always
# gets to run and report; run in the background so a TERM from outside is handled at once.
# They run on the device, with the browsers they start.
HP_URL="$url" HEARTHPLAY_URL="$url" HP_PC_URL="$pc_url" HP_PC_CHROMIUM="$work/bin/chromium-on-pc" FIREFOX="$firefox" HP_WORK="$work" HP_LOG="$work/data/hearthplay.log" HP_GAME_LOG="$work/game.log" \
  HP_PROBE="$probe_bin" HP_SOUND="$([[ "${HP_E2E_SOUND:-}" == none ]] || echo "${PULSE_SERVER:-}")" CHROMIUM="$chromium" \
  HP_PID="$hp_pid" HP_BIN="$hp_bin" HP_PULSE_PID="$pulse_pid" \
  ip netns exec "$HP_LAN_DEVICE_NS" timeout -k 5 "${HP_E2E_LIMIT:-300}" node --test --test-concurrency=1 "${tests[@]}" &
node_pid=$!
wait "$node_pid"
