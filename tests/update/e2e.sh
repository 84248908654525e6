#!/usr/bin/env bash
# Self-update end to end with the real program: a local HTTPS update server (its certificate
# from a CA made here) serves a signed manifest and a newer build of the program itself. The
# installed copy checks, downloads, verifies and swaps it in, the new copy starts with
# --after-update, takes the instance lock once the old copy has exited and reports the new
# version. Before that: a manifest with a bad signature is refused, and a new file that can't
# be started is rolled back while the old copy keeps serving.
#
# Usage: e2e.sh HEARTHPLAY_BINARY HP_RELEASE_BINARY
# Everything listens on loopback only. Exits 77 (skipped) without the tools it needs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hp_bin=${1:?hearthplay binary}
release=${2:?hp_release binary}

skip() {
  echo "skipped: $*"
  exit 77
}
for tool in node openssl curl objcopy python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/hp-update.XXXXXX)
server_pid=""
hp_pid=""

# The copy running from our install folder, whichever process that is now.
installed_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == "$work/install/hearthplay" ]] && echo "${p#/proc/}"
  done
  return 0
}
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
  [[ -n "$hp_pid" ]] && stop "$hp_pid"
  for p in $(installed_pids); do stop "$p"; done
  [[ -n "$server_pid" ]] && stop "$server_pid"
  wait 2>/dev/null
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    for f in server.out update-server.log data/hearthplay.log; do
      [[ -f "$work/$f" ]] && { echo "---- $f"; tail -n 60 "$work/$f"; }
    done
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

die() {
  echo "FAIL: $*"
  exit 1
}
# until SECONDS DESCRIPTION COMMAND...: polls the command every 0.2 s.
until_ok() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  while ! "$@" 2>/dev/null; do
    ((SECONDS < end)) || die "timed out waiting for $what"
    sleep 0.2
  done
}

cd "$work"
mkdir -m 0700 run install serve data
export XDG_RUNTIME_DIR=$work/run

# The test CA and the update server's certificate for localhost.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj /CN=hearthplay-update-test-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr \
  -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >srv.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile srv.ext 2>/dev/null
# The signing key of this test's releases.
openssl genpkey -algorithm ed25519 -out sign.pem 2>/dev/null
pub=$("$release" --key sign.pem --public-key)

node "$here/update-server.mjs" srv.pem srv.key serve port >update-server.log 2>&1 &
server_pid=$!
until_ok 60 "the update server" test -s port
base="https://localhost:$(cat port)"

cp "$hp_bin" install/hearthplay
hp_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$hp_port"
HEARTHPLAY_UPDATE_URL="$base/latest.json" HEARTHPLAY_UPDATE_CA_FILE="$work/ca.pem" HEARTHPLAY_UPDATE_KEY="$pub" \
  install/hearthplay -headless -addr "127.0.0.1:$hp_port" -data "$work/data" >server.out 2>&1 &
hp_pid=$!
until_ok 120 "the server" curl -sf "$url/api/status" -o status.json
old_version=$(python3 -c 'import json; print(json.load(open("status.json"))["version"])')
# The newer build: this build with its version text raised, without debug data (an update
# is at most 200 MiB).
new_version=$(python3 - "$old_version" <<'PY'
import sys
a, b, c = sys.argv[1].split("-")[0].split(".")
n = f"{a}.{b}.{int(c) + 1}"
print(n if len(n) == len(sys.argv[1]) else "")
PY
)
[[ -n $new_version ]] || skip "no newer version text of the same length as $old_version"
python3 - "$hp_bin" serve/next "$old_version" "$new_version" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
old, new = sys.argv[3].encode(), sys.argv[4].encode()
if data.count(b"\0" + old + b"\0") != 1:
    sys.exit("the version text is not in the program exactly once")
open(sys.argv[2], "wb").write(data.replace(b"\0" + old + b"\0", b"\0" + new + b"\0"))
PY
objcopy --strip-all serve/next
chmod 0755 serve/next
head -c 100000 /dev/urandom >serve/broken

api() {  # api METHOD PATH [BODY]: prints the body, then the status on a line of its own
  local args=(-s -b cookies -c cookies -X "$1" -H 'X-Hearthplay: 1' -w '\n%{http_code}')
  [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' -d "$3")
  curl "${args[@]}" "$url$2"
}
field() { python3 -c "import json,sys; print(json.loads(sys.stdin.read().rstrip().rsplit('\n',1)[0])$1)"; }
code() { tail -n 1; }

[[ $(api POST /api/setup '{"username":"Alex","password":"a long enough password"}' | code) == 200 ]] || die "setup"
[[ $(api GET /api/admin/update | field '["state"]') == idle ]] || die "an installed copy starts idle"

publish() {  # publish FILE VERSION
  "$release" --key sign.pem --version "$2" --url "$base/$1" --notes "Test notes" serve/"$1" >serve/latest.json
}

# 1. A manifest whose signed version was changed afterwards.
publish next "$new_version"
python3 - <<PY
import json
m = json.load(open("serve/latest.json"))
m["version"] = "9.9.9"
json.dump(m, open("serve/latest.json", "w"))
PY
out=$(api POST /api/admin/update/check)
[[ $(code <<<"$out") == 200 ]] || die "check answered $(code <<<"$out")"
[[ $(field '["error"]' <<<"$out") == "the update's signature doesn't match" ]] || die "bad signature: $out"
[[ $(field '["state"]' <<<"$out") == error ]] || die "bad signature state: $out"

# 2. A file that verifies but can't be started: rolled back, the old copy keeps serving.
publish broken "$new_version"
out=$(api POST /api/admin/update/check)
[[ $(field '["available"]' <<<"$out") == True ]] || die "broken build not announced: $out"
[[ $(api POST /api/admin/update/apply | code) == 202 ]] || die "apply"
state() { [[ $(api GET /api/admin/update | field '["state"]') == "$1" ]]; }
until_ok 120 "the failed swap" state error
err=$(api GET /api/admin/update | field '["error"]')
[[ $err == "couldn't install the update: start the new program: "* ]] || die "rollback error: $err"
cmp -s install/hearthplay "$hp_bin" || die "the old program is not back in place"
[[ ! -e install/hearthplay.old ]] || die "the old program's copy was left behind"
alive "$hp_pid" || die "the old copy stopped"

# 3. The real newer build.
publish next "$new_version"
out=$(api POST /api/admin/update/check)
[[ $(field '["latest"]' <<<"$out") == "$new_version" && $(field '["notes"]' <<<"$out") == "Test notes" ]] ||
  die "check: $out"
[[ $(api POST /api/admin/update/apply | code) == 202 ]] || die "apply"
until_ok 480 "the old copy to exit" bash -c "! kill -0 $hp_pid"
wait "$hp_pid" 2>/dev/null || true
hp_pid=""
version_is() { curl -sf "$url/api/status" | python3 -c "import json,sys; sys.exit(json.load(sys.stdin)['version'] != '$1')"; }
until_ok 240 "the new copy to report $new_version" version_is "$new_version"
cmp -s install/hearthplay serve/next || die "the new program is not in place"
new_pids=$(installed_pids)
[[ -n $new_pids ]] || die "no process runs the new program"
for p in $new_pids; do
  tr '\0' ' ' <"/proc/$p/cmdline" | grep -q -- '--after-update' || die "the new copy was started without --after-update"
done
# The old copy said it was restarting before the new one started.
python3 - "$new_version" <<'PY' || die "log order"
import sys
log = open("data/hearthplay.log").read()
restarting = log.index('msg="updated; restarting"')
started = log.index(f'msg="hearthplay started" version={sys.argv[1]}')
assert restarting < started
PY
until_ok 60 "the old program file to be removed" test ! -e install/hearthplay.old
echo "self-update end to end: ok ($old_version -> $new_version)"
