# Test services: a virtual display with a window manager and a private sound server.
# Sourced by scripts/test and the benchmark scripts; everything started here is stopped
# by hp_services_stop (installed as an EXIT trap by hp_services_start).

HP_SERVICES_DIR=""
HP_SERVICE_PIDS=()

hp_services_stop() {
  local pid
  for pid in "${HP_SERVICE_PIDS[@]+"${HP_SERVICE_PIDS[@]}"}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${HP_SERVICE_PIDS[@]+"${HP_SERVICE_PIDS[@]}"}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  HP_SERVICE_PIDS=()
  [[ -n "$HP_SERVICES_DIR" ]] && rm -rf "$HP_SERVICES_DIR"
  HP_SERVICES_DIR=""
}

hp_start_xvfb() {
  command -v Xvfb >/dev/null || { echo "services: Xvfb missing; display tests will skip"; return 0; }
  local fifo="$HP_SERVICES_DIR/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  HP_SERVICE_PIDS+=($!)
  local num
  if ! read -r -t 15 num <"$fifo"; then
    echo "services: Xvfb did not start; display tests will skip"
    return 0
  fi
  export DISPLAY=":$num"
  if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    HP_SERVICE_PIDS+=($!)
  fi
  echo "services: Xvfb on $DISPLAY"
}

hp_start_pulse() {
  command -v pulseaudio >/dev/null || { echo "services: pulseaudio missing; sound tests will skip"; return 0; }
  local run="$HP_SERVICES_DIR/pulse"
  mkdir -m 0700 -p "$run" "$run/home"
  cat >"$run/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$run/native
load-module module-null-sink sink_name=hp_test rate=48000 channels=2
set-default-sink hp_test
PA
  # No DISPLAY: the daemon must not try to talk to X.
  env -u DISPLAY HOME="$run/home" XDG_RUNTIME_DIR="$run" \
    pulseaudio -n -F "$run/default.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no >"$run/log" 2>&1 &
  HP_SERVICE_PIDS+=($!)
  for _ in $(seq 100); do [[ -S "$run/native" ]] && break; sleep 0.1; done
  if [[ -S "$run/native" ]]; then
    export PULSE_SERVER="unix:$run/native"
    echo "services: PulseAudio at $PULSE_SERVER"
  else
    echo "services: PulseAudio did not start; sound tests will skip"
  fi
}

hp_services_start() {
  HP_SERVICES_DIR=$(mktemp -d /tmp/hp-services.XXXXXX)
  trap hp_services_stop EXIT
  hp_start_xvfb
  hp_start_pulse
  if command -v chromium >/dev/null; then export HP_CHROMIUM=$(command -v chromium); fi
}
