#!/usr/bin/env bash
# The loopback bar every build of the program must clear, the Linux one and the Windows one
# under Wine alike: started headless and portable with a fresh data folder and a small Steam
# library, it serves the web app, makes the first account, signs in and refuses a wrong
# password, lists the Steam game and adds a restricted profile to the household, all spoken
# over loopback exactly as the web app speaks.
#
# Usage: bar.sh PROGRAM              (a Linux build)
#        bar.sh --wine PROGRAM.exe   (a Windows build, under Wine in a prefix of its own)
# Exits 0 when every check passes, 77 (skipped) without a tool it needs, 1 with the server's
# log on a failure. Everything it starts is stopped and its folder removed on every way out.
set -euo pipefail

wine=""
if [[ ${1:-} == --wine ]]; then
  wine=${HP_WINE:-/usr/lib/wine/wine64}
  shift
fi
prog=${1:?usage: bar.sh [--wine] PROGRAM}

skip() {
  echo "skipped: $*"
  exit 77
}
[[ -f $prog ]] || skip "$prog has not been built"
for tool in curl python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [[ -n $wine ]]; then
  [[ -x $wine ]] || wine=$(command -v wine64 || true)
  [[ -n $wine ]] || skip "wine64 is not installed"
  wineserver=${wine%/*}/wineserver
  [[ -x $wineserver ]] || wineserver=$(command -v wineserver || true)
  [[ -n $wineserver ]] || skip "wineserver is not installed"
else
  [[ -x $prog ]] || skip "$prog is not executable"
fi

# Where it can, the run gets a network namespace of its own with only loopback in it, so no
# request of the program's (store pictures, store pages, update checks) can leave the machine
# whatever it obeys; without one (not root), the proxy variables below send them to a dead
# loopback port instead.
if [[ -z ${HP_BAR_NS:-} ]] && command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare -n true 2>/dev/null; then
  exec env HP_BAR_NS=1 unshare -n "$0" ${wine:+--wine} "$prog"
fi
if [[ -n ${HP_BAR_NS:-} ]]; then
  ip link set lo up || { echo "FAIL: can't bring up loopback in the run's network namespace"; exit 1; }
else
  echo "note: no network namespace here; outside requests go to the proxy variables' dead port"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hp-bar.XXXXXX")
hp_pid=""
failed=""

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}
cleanup() {
  local status=$?
  set +e
  # A reader that went away (| head) must not cut the clean-up short.
  trap '' PIPE
  if [[ -n $hp_pid ]]; then
    kill -TERM "$hp_pid" 2>/dev/null
    for _ in $(seq 100); do alive "$hp_pid" || break; sleep 0.1; done
    kill -KILL "$hp_pid" 2>/dev/null
    wait "$hp_pid" 2>/dev/null
  fi
  # The prefix's own server and whatever it still runs (wineboot's services, a stuck program).
  if [[ -n $wine && -d $work/wine ]]; then
    WINEPREFIX=$work/wine "$wineserver" -k 2>/dev/null
    WINEPREFIX=$work/wine "$wineserver" -w 2>/dev/null
  fi
  if [[ -n $failed ]]; then
    for f in wine.out server.out data/hearthplay.log; do
      [[ -s $work/$f ]] && { echo "---- $f (last lines)"; tail -n 60 "$work/$f"; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# To the run's own output even from inside a silenced poll.
exec 3>&1
fail() {
  failed=1
  echo "FAIL: $*" >&3
  exit 1
}
# until_ok SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; the server must stay up.
until_ok() {
  local limit=$1 what=$2
  local end=$((SECONDS + limit))
  shift 2
  until "$@" >/dev/null 2>&1; do
    alive "$hp_pid" || fail "the program exited while waiting for $what"
    ((SECONDS < end)) || fail "timed out after $limit s waiting for $what"
    sleep 0.2
  done
}

# ---- the Steam library: the Steam folder names a second library folder that holds the game ----
mkdir -p "$work/home" "$work/data" "$work/library/steamapps/common/ProbeQuest"
if [[ -n $wine ]]; then
  steam=$work/Steam
  winpath() { local p=${1//\//\\}; echo "Z:$p"; }
  lib_vdf=$(winpath "$work/library")
  steam_vdf=$(winpath "$steam")
  lib_vdf=${lib_vdf//\\/\\\\}
  steam_vdf=${steam_vdf//\\/\\\\}
else
  # Where Steam's native package keeps its folder; the program finds it through HOME.
  steam=$work/home/.local/share/Steam
  lib_vdf=$work/library
  steam_vdf=$steam
fi
mkdir -p "$steam/steamapps"
cat >"$steam/steamapps/libraryfolders.vdf" <<VDF
"libraryfolders"
{
	"0"
	{
		"path"		"$steam_vdf"
		"label"		""
		"apps"
		{
		}
	}
	"1"
	{
		"path"		"$lib_vdf"
		"label"		""
		"apps"
		{
			"4242"		"1048576"
		}
	}
}
VDF
cat >"$work/library/steamapps/appmanifest_4242.acf" <<'ACF'
"AppState"
{
	"appid"		"4242"
	"Universe"		"1"
	"name"		"Probe Quest"
	"StateFlags"		"4"
	"installdir"		"ProbeQuest"
	"LastUpdated"		"1700000000"
	"SizeOnDisk"		"1048576"
}
ACF

# ---- start the program on a port the system picks, so no other program can take it first ----
# Its outside requests (store pictures, store pages, update checks) go to a loopback port
# where nothing listens; the stores' own variables are cleared so only the search under test
# can find the library.
run_env=(-u DISPLAY -u WAYLAND_DISPLAY -u HEARTHPLAY_STEAM_DIR -u HEARTHPLAY_EPIC_DATA -u HEARTHPLAY_GOG_DB
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  XDG_RUNTIME_DIR="$work/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 no_proxy=)
mkdir -m 0700 "$work/run"
if [[ -n $wine ]]; then
  # A prefix of this run's own: its registry holds Steam's entry, and its session's named
  # objects keep any other copy of the program from taking this one for a second instance.
  run_env+=(WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
  timeout -k 10 180 env "${run_env[@]}" "$wine" wineboot -i >"$work/wine.out" 2>&1 ||
    fail "wineboot: $(tail -n 5 "$work/wine.out")"
  # Where Steam's installer records its folder, written with forward slashes as Steam does.
  timeout -k 10 60 env "${run_env[@]}" "$wine" reg add 'HKCU\Software\Valve\Steam' /v SteamPath /t REG_SZ \
    /d "Z:${steam}" /f >>"$work/wine.out" 2>&1 || fail "reg add: $(tail -n 5 "$work/wine.out")"
  data_arg=$(winpath "$work/data")
  env "${run_env[@]}" "$wine" "$prog" -headless -portable -addr 127.0.0.1:0 -data "$data_arg" >"$work/server.out" 2>&1 &
else
  env "${run_env[@]}" "$prog" -headless -portable -addr 127.0.0.1:0 -data "$work/data" >"$work/server.out" 2>&1 &
fi
hp_pid=$!

# The log's start line names the address the system gave.
started() { grep -a -m1 'msg="hearthplay started"' "$work/data/hearthplay.log"; }
until_ok 240 "the program to start listening" started
addr=$(started | tr -d '\r' | grep -o ' addr=[^ ]*')
url="http://${addr# addr=}"
until_ok 60 "$url to answer" curl -sf --max-time 10 -o /dev/null "$url/api/status"

# ---- talking as the web app does ----
# call WANT JAR METHOD PATH [JSON]: the answer's body lands in $work/body, its head in
# $work/head; a status other than WANT fails the run.
call() {
  local want=$1 jar=$2 method=$3 path=$4 got
  local args=(-sS --max-time 60 -o "$work/body" -D "$work/head" -w '%{http_code}'
    -b "$work/$jar.jar" -c "$work/$jar.jar" -X "$method" -H 'Accept: application/json')
  [[ $method == GET ]] || args+=(-H 'X-Hearthplay: 1' -H "Origin: $url")
  [[ $# -ge 5 ]] && args+=(-H 'Content-Type: application/json' --data-binary "$5")
  got=$(curl "${args[@]}" "$url$path") || got="no answer ($got)"
  [[ $got == "$want" ]] || fail "$method $path answered $got, not $want: $(head -c 400 "$work/body")"
}
# is WHAT PYTHON_TEST: the test, over the last answer's JSON as j, must hold.
is() {
  python3 -c 'import json, sys; j = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$work/body" "$2" || fail "$1: $(head -c 600 "$work/body")"
}
header() { tr -d '\r' <"$work/head" | grep -i "^$1:" | cut -d' ' -f2-; }

# The web app: the page and what it loads, with the types a browser needs.
call 200 none GET /
[[ $(header Content-Type) == "text/html; charset=utf-8" ]] || fail "the page's type is $(header Content-Type)"
grep -q '<div id="app">' "$work/body" || fail "the page is not the web app: $(head -c 300 "$work/body")"
mapfile -t assets < <(grep -o '/assets/[^"]*\.\(js\|css\)' "$work/body")
[[ ${#assets[@]} -ge 2 ]] || fail "the page names no script and style sheet"
for a in "${assets[@]}"; do
  call 200 none GET "$a"
  case $a in
    *.js) want="text/javascript; charset=utf-8" ;;
    *.css) want="text/css; charset=utf-8" ;;
  esac
  [[ $(header Content-Type) == "$want" ]] || fail "$a is served as $(header Content-Type)"
  [[ $(header Cache-Control) == *immutable* ]] || fail "$a is not cached for good: $(header Cache-Control)"
  [[ $(stat -c %s "$work/body") -gt 1000 ]] || fail "$a is nearly empty"
done

# Setup, from the PC itself: no setup code is asked for.
call 200 none GET /api/status
is "a fresh PC needs setting up, without a code from the PC itself" 'j["needsSetup"] is True and "setupCodeRequired" not in j'
call 200 admin POST /api/setup '{"username":"Robin","password":"hearth and home","remember":true}'
is "setup makes the first admin" 'j["username"] == "Robin" and j["role"] == "admin"'
header Set-Cookie | grep -q '^hearthplay_session=..*HttpOnly.*SameSite=Strict' || fail "setup set no session cookie"
call 409 other POST /api/setup '{"username":"Sam","password":"another long one","remember":true}'
call 200 none GET /api/status
is "the PC is set up" 'j["needsSetup"] is False'

# Sign-in on a second device: a wrong password is refused, the right one opens a session
# that the next calls carry.
call 401 phone GET /api/me
call 401 phone POST /api/login '{"username":"Robin","password":"not the password","remember":true}'
is "a wrong password" 'j["error"] == "wrong username or password"'
! header Set-Cookie | grep -q '^hearthplay_session=.' || fail "a refused sign-in set a session cookie"
call 200 phone POST /api/login '{"username":"robin","password":"hearth and home","remember":true}'
is "signed in" 'j["username"] == "Robin" and j["role"] == "admin"'
call 200 phone GET /api/me
is "the session is Robin's" 'j["user"]["username"] == "Robin"'

# The library: the scan at start finds Steam and the game in its second library folder.
scanned() {
  call 200 phone GET /api/library/status
  python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1]))["lastScan"].startswith("0001-"))' "$work/body"
}
until_ok 120 "the first library scan" scanned
is "the scan found Steam and one game" 'j["stores"]["steam"]["present"] is True and j["stores"]["steam"]["games"] == 1 and j["counts"]["steam"] == 1'
call 200 phone GET /api/games
is "the library lists the prepared game" \
  'len(j) == 1 and j[0]["store"] == "steam" and j[0]["storeId"] == "4242" and j[0]["title"] == "Probe Quest" and j[0]["sizeBytes"] == 1048576'
game_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$work/body")
call 200 phone GET "/api/games/$game_id"
is "the game's page" 'j["launchVia"] == "Steam" and j["title"] == "Probe Quest"'

# The household: a restricted profile joins through an invite, the admin sees it in the
# people and limits lists, and it sees no games until given a collection.
call 201 phone POST /api/admin/invites '{"role":"restricted"}'
invite=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"].removeprefix("/join/"))' "$work/body")
call 200 kid GET "/api/invites/$invite"
is "the invite" 'j["role"] == "restricted"'
call 200 kid POST "/api/invites/$invite/accept" '{"username":"Kit","password":"kit plays too","remember":true}'
is "the profile made by the invite" 'j["username"] == "Kit" and j["role"] == "restricted"'
kid_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/body")
call 200 phone GET /api/admin/users
is "the household" 'sorted((u["username"], u["role"]) for u in j) == [("Kit", "restricted"), ("Robin", "admin")]'
call 200 phone GET /api/admin/limits
is "the restricted profile's limits" "[p['userId'] for p in j['people']] == [$kid_id]"
call 200 kid GET /api/games
is "a restricted profile without collections sees no games" 'j == []'
call 403 kid GET /api/admin/users

echo "bar: ok (${wine:+Windows under Wine, }$url)"
