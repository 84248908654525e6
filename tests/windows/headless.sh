#!/usr/bin/env bash
# The Windows program itself under Wine: `hearthplay.exe -headless -portable` in a Wine prefix
# of its own, checked over loopback the way a browser on the PC would use it: the web app is
# served, the first account is made (setup), the person signs in, the library lists the Steam
# games found through the Wine registry's Steam entry and a prepared library folder, and the
# household answers.
#
# Usage: headless.sh [HEARTHPLAY_EXE]   (default: build/windows/src/cmd/hearthplay.exe)
# Runs in a network namespace of its own with loopback only, so the program's look-ups of the
# stores' servers go nowhere. Exits 77 (skipped) without Wine, the cross build or namespaces.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=${1:-$root/build/windows/src/cmd/hearthplay.exe}

skip() {
  echo "skipped: $*"
  exit 77
}

if [[ ${HP_WINDOWS_HEADLESS_NS:-} != 1 ]]; then
  [[ -f $exe ]] || skip "no Windows build at $exe (cmake --preset windows, then build the hearthplay target)"
  command -v wine64 >/dev/null || [[ -x /usr/lib/wine/wine64 ]] || skip "wine64 is not installed"
  for tool in curl python3 unshare ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare -n true 2>/dev/null || skip "no network namespaces here (needs root)"
  exec env HP_WINDOWS_HEADLESS_NS=1 unshare -n "$0" "$exe"
fi
ip link set lo up

WINESERVER=/usr/lib/wine/wineserver
[[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)

work=$(mktemp -d /tmp/hp-winheadless.XXXXXX)
export HP_WINEPREFIX=$work/prefix
wine=("$root/scripts/lib/wine-run")
hp_pid=""

cleanup() {
  local status=$?
  set +e
  # Only this run's own prefix: its server ends every program in it, ours included.
  WINEPREFIX=$HP_WINEPREFIX "$WINESERVER" -k 2>/dev/null
  WINEPREFIX=$HP_WINEPREFIX "$WINESERVER" -w 2>/dev/null
  [[ -n $hp_pid ]] && wait "$hp_pid" 2>/dev/null
  if [[ $status -ne 0 && $status -ne 77 ]]; then
    for f in server.out data/hearthplay.log; do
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
# until_ok SECONDS DESCRIPTION COMMAND...: polls the command every 0.2 s.
until_ok() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  while ! "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || die "timed out waiting for $what"
    [[ -z $hp_pid ]] || kill -0 "$hp_pid" 2>/dev/null || die "hearthplay.exe exited while waiting for $what"
    sleep 0.2
  done
}
winpath() { echo "Z:${1//\//\\}"; }

# Steam as a Windows PC has it: the client's folder named in the user's registry (with the
# forward slashes Steam writes there), one game in it and one in a second library folder.
steam=$work/Steam
library=$work/Games/SteamLibrary
mkdir -p "$steam/steamapps" "$library/steamapps" "$work/data"
cat >"$steam/steamapps/libraryfolders.vdf" <<EOF
"libraryfolders"
{
	"0" { "path" "$(winpath "$steam" | sed 's/\\/\\\\/g')" }
	"1" { "path" "$(winpath "$library" | sed 's/\\/\\\\/g')" }
}
EOF
printf '"AppState" { "appid" "620" "name" "Portal 2" "installdir" "Portal 2" "StateFlags" "4" }\n' \
  >"$steam/steamapps/appmanifest_620.acf"
printf '"AppState" { "appid" "1245620" "name" "Elden Ring" "installdir" "ELDEN RING" "StateFlags" "4" }\n' \
  >"$library/steamapps/appmanifest_1245620.acf"

echo "== a Wine prefix of this run's own"
"${wine[@]}" reg add 'HKCU\Software\Valve\Steam' /v SteamPath /t REG_SZ /d "Z:${steam}" /f >/dev/null 2>&1 ||
  die "could not write the Steam entry to the Wine registry"

echo "== hearthplay.exe -headless -portable"
port=8770
base="http://127.0.0.1:$port"
"${wine[@]}" "$exe" -headless -portable -addr "127.0.0.1:$port" -data "$(winpath "$work/data")" >"$work/server.out" 2>&1 &
hp_pid=$!
until_ok 180 "the server to answer" curl -fs "$base/api/status"

jar=$work/cookies
api() {  # METHOD PATH [JSON]: prints the body, then the status on a line of its own
  local args=(-s -b "$jar" -c "$jar" -X "$1" -w '\n%{http_code}' -H 'X-Hearthplay: 1')
  [[ $# -ge 3 ]] && args+=(-H 'Content-Type: application/json' --data "$3")
  curl "${args[@]}" "$base$2"
}
expect() {  # WHAT WANT_STATUS PATTERN METHOD PATH [JSON]: the answer's status and a part of its body
  local what=$1 want=$2 pattern=$3
  shift 3
  local out status body
  out=$(api "$@") || die "$what: no answer"
  status=${out##*$'\n'}
  body=${out%$'\n'*}
  [[ $status == "$want" ]] || die "$what: status $status, wanted $want: $body"
  [[ $body == *$pattern* ]] || die "$what: no '$pattern' in: $body"
  echo "ok: $what"
}

page=$(curl -fs "$base/") || die "the web app is not served"
[[ $page == *'<!doctype html>'* ]] || die "the start page is not the web app: ${page:0:200}"
script=$(grep -o '/assets/[^"]*\.js' <<<"$page" | head -n1)
[[ -n $script ]] || die "the start page names no script"
curl -fs -o /dev/null "$base$script" || die "the web app's script $script is not served"
echo "ok: the web app and its script are served"

expect "status before setup" 200 '"needsSetup":true' GET /api/status
expect "setup makes the first account" 200 '"role":"admin"' POST /api/setup \
  '{"username":"Parent","password":"a long household password"}'
expect "status after setup" 200 '"needsSetup":false' GET /api/status
expect "sign-out" 204 '' POST /api/logout
expect "signed out: no library" 401 '"error"' GET /api/games
expect "a wrong password is refused" 401 '"error"' POST /api/login '{"username":"Parent","password":"not the password"}'
expect "sign-in" 200 '"username":"Parent"' POST /api/login '{"username":"Parent","password":"a long household password"}'
expect "the signed-in person" 200 '"role":"admin"' GET /api/me

# The library is scanned at start; both games, from both library folders.
games_listed() {
  local out
  out=$(api GET /api/games) || return 1
  [[ $out == *'"Portal 2"'* && $out == *'"Elden Ring"'* ]]
}
until_ok 120 "the library to list both Steam games" games_listed
echo "ok: the library lists the Steam games"

expect "the household's profiles" 200 '"username":"Parent"' GET /api/profiles
expect "the household's accounts" 200 '"username":"Parent"' GET /api/admin/users
echo "PASS"
