#!/usr/bin/env bash
# The secure address end to end with real parts, all inside a network namespace this script
# makes and removes: Debian's pebble (the ACME test CA) and pebble-challtestsrv (its DNS), the
# local address service publishing into that DNS, and the built server listening on every
# interface of the namespace's home network (10.77.0.2). Checks that the server registers,
# points its name at itself, gets a certificate by DNS-01 and serves it over HTTPS, verified
# against pebble's root; then runs the named browser journeys (Chromium inside the namespace,
# trusting that root) with HP_SECURE_URL, HP_CA_PEM, HP_URL, HP_LAN_URL and HP_WORK set.
#
# Usage: e2e.sh HEARTHPLAY_BINARY [JOURNEY.test.mjs ...]
# Needs root (network namespaces); exits 77 (skipped) without it or without the tools.
# Nothing it starts can reach beyond the namespace: its only way out is a link whose other
# end is in the namespace too and has no address.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
e2e="$here/../e2e"
hp_bin=${1:?hearthplay binary}
shift
journeys=("$@")
for i in "${!journeys[@]}"; do [[ "${journeys[$i]}" == /* ]] || journeys[$i]="$e2e/${journeys[$i]}"; done

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "a network namespace needs root"
for tool in ip pebble pebble-challtestsrv node curl openssl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if ((${#journeys[@]})); then
  [[ -x "${CHROMIUM:-/usr/bin/chromium}" ]] || skip "chromium is not installed"
  [[ -d "$e2e/node_modules/playwright-core" ]] || skip "playwright-core is missing (run npm ci in tests/e2e)"
  command -v certutil >/dev/null || skip "certutil is missing (libnss3-tools)"
fi

ns="hpsec$$"
lan=10.77.0.2
work=$(mktemp -d /tmp/hp-secure.XXXXXX)
pids=()
hp_pid=""

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do alive "$1" || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}

cleanup() {
  local status=$?
  set +e
  trap - TERM INT HUP
  [[ -n "${node_pid:-}" ]] && { kill -TERM -- "-$node_pid" 2>/dev/null; sleep 1; kill -KILL -- "-$node_pid" 2>/dev/null; }
  if [[ -n "$hp_pid" ]]; then
    stop "$hp_pid"
    wait "$hp_pid" 2>/dev/null
  fi
  for p in "${pids[@]+"${pids[@]}"}"; do stop "$p"; done
  wait 2>/dev/null
  # Whatever still runs in the namespace (a browser's helpers) goes with it.
  for p in $(ip netns pids "$ns" 2>/dev/null); do
    echo "left behind in the namespace: $(tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | cut -c1-160)"
    kill -KILL "$p" 2>/dev/null
    [[ $status -ne 0 ]] || status=1
  done
  ip netns del "$ns" 2>/dev/null
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    for f in pebble.log dns.log service.log server.out data/hearthplay.log; do
      [[ -f "$work/$f" ]] && { echo "---- $f"; tail -n 80 "$work/$f"; }
    done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# ---- the namespace: loopback, and a home network whose only link leads nowhere ----
ip netns add "$ns" 2>/dev/null || skip "can't create a network namespace (ip netns add failed)"
# For commands waited for here; what runs in the background is started with `ip netns exec`
# itself, so that $! is the process and not a shell around it.
inns() { ip netns exec "$ns" "$@"; }
inns ip link set lo up
# A second loopback address, the passkey journey's alone: the PC keeps one attempt budget per
# device address, so that journey starts with a full one whatever the journeys before it drew.
inns ip addr add 127.0.0.2/32 dev lo
ip -n "$ns" link add hps0 type veth peer name hps1
inns ip addr add "$lan/24" dev hps0
inns ip link set hps0 up
inns ip link set hps1 up
# A default route, so the server can find its home-network address the usual way; the
# gateway exists nowhere, so nothing is ever delivered through it.
inns ip route add default via 10.77.0.1 dev hps0

# ---- the test CA and its DNS ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/ca-tls.key" -out "$work/ca-tls.pem" 2>/dev/null
cat >"$work/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$work/ca-tls.pem", "privateKey": "$work/ca-tls.key",
  "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
ip netns exec "$ns" pebble-challtestsrv -dns01 127.0.0.1:8053 -management 127.0.0.1:8055 -http01 "" -https01 "" -tlsalpn01 "" \
  >"$work/dns.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" env PEBBLE_VA_NOSLEEP=1 pebble -config "$work/pebble.json" -dnsserver 127.0.0.1:8053 >"$work/pebble.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" node "$here/address-service.mjs" --listen 127.0.0.1:8090 --domain home.test --dns http://127.0.0.1:8055 \
  >"$work/service.log" 2>&1 &
pids+=($!)

up() {  # url [curl options]: true once it answers at all
  local url=$1
  shift
  for _ in $(seq 200); do
    inns curl -s -o /dev/null "$@" "$url" && return 0
    sleep 0.1
  done
  return 1
}
up https://127.0.0.1:14000/dir --cacert "$work/ca-tls.pem" || { echo "FAIL: pebble did not come up"; exit 1; }
up http://127.0.0.1:8055/ || { echo "FAIL: pebble-challtestsrv did not come up"; exit 1; }
grep -q '^listening' "$work/service.log" 2>/dev/null || up http://127.0.0.1:8090/test/households ||
  { echo "FAIL: the address service did not come up"; exit 1; }
inns curl -fsS --cacert "$work/ca-tls.pem" https://127.0.0.1:15000/roots/0 >"$work/root.pem"

# ---- the server, on every interface of the namespace ----
mkdir -p "$work/data" "$work/none"
mkdir -m 0700 -p "$work/run"
ip netns exec "$ns" env HEARTHPLAY_ADDRESS_SERVICE=http://127.0.0.1:8090 HEARTHPLAY_ACME_DIRECTORY=https://127.0.0.1:14000/dir \
  HEARTHPLAY_ACME_CA_FILE="$work/ca-tls.pem" \
  HEARTHPLAY_STEAM_DIR="$work/none" HEARTHPLAY_EPIC_DATA="$work/none" HEARTHPLAY_GOG_DB="$work/none/galaxy.db" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" XDG_RUNTIME_DIR="$work/run" \
  "$hp_bin" -headless -portable -data "$work/data" -addr :8770 >"$work/server.out" 2>&1 &
hp_pid=$!

secure_url=""
for _ in $(seq 1200); do
  alive "$hp_pid" || { echo "FAIL: hearthplay exited"; exit 1; }
  secure_url=$(inns curl -fs http://127.0.0.1:8770/api/status 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin).get("secureUrl", ""))' 2>/dev/null || true)
  [[ -n "$secure_url" ]] && break
  sleep 0.2
done
[[ -n "$secure_url" ]] || { echo "FAIL: no secure address within 240 s"; exit 1; }
echo "secure address: $secure_url"
host=$(python3 -c 'import sys, urllib.parse; u = urllib.parse.urlsplit(sys.argv[1]); print(u.hostname)' "$secure_url")
port=$(python3 -c 'import sys, urllib.parse; u = urllib.parse.urlsplit(sys.argv[1]); print(u.port or 443)' "$secure_url")
[[ "$host" == *.home.test ]] || { echo "FAIL: the name $host is not one the address service handed out"; exit 1; }

# The certificate verifies against pebble's root for the handed-out name, on the home network.
answer=$(inns curl -fsS --cacert "$work/root.pem" --resolve "$host:$port:$lan" "$secure_url/api/status")
[[ "$answer" == *"\"secureUrl\":\"$secure_url\""* ]] || { echo "FAIL: the secure address answered: $answer"; exit 1; }
# The name points at this PC in the test DNS.
inns python3 - "$host" "$lan" <<'PY'
import socket, struct, sys
name, want = sys.argv[1], sys.argv[2]
q = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"".join(
    bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
s.sendto(q, ("127.0.0.1", 8053)); r, _ = s.recvfrom(512)
ok = socket.inet_aton(want) in r
print(f"the test DNS answers {name} with {want}" if ok else f"FAIL: the test DNS does not give {want} for {name}")
sys.exit(0 if ok else 1)
PY
echo "ok: HTTPS with a certificate for $host from the test CA"

((${#journeys[@]})) || exit 0
# ---- the browser journeys, inside the namespace ----
# The passkey journey takes about a minute and a half: it paces about twenty sign-in and
# passkey steps by the PC's attempt budget of ten, then one every 6 s. With the 240 s allowed
# above for the certificate, the limit keeps the whole run inside CTest's 900 s.
HP_SECURE_URL="$secure_url" HP_SECURE_IP="127.0.0.1" HP_PASSKEY_IP="127.0.0.2" HP_CA_PEM="$work/root.pem" HP_URL="http://127.0.0.1:8770" \
  HP_LAN_URL="http://$lan:8770" HP_WORK="$work" HP_LOG="$work/data/hearthplay.log" HP_PID="$hp_pid" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
  setsid ip netns exec "$ns" timeout -k 5 "${HP_E2E_LIMIT:-600}" node --test --test-concurrency=1 "${journeys[@]}" &
node_pid=$!
wait "$node_pid"
node_pid=""
