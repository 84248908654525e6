# The test LAN, sourced by run.sh: two network namespaces made for this run, "the PC" and "a
# device in the house", joined by one veth pair with private addresses and nothing else (no
# IPv6, no default route, no link out of the pair). The server runs on the PC side and the
# browsers on the device side, so a stream crosses a real home network whose every address
# belongs to this run; nothing can reach this machine's own addresses or beyond.
#
# The X display and the sound server are Unix sockets in the file system, which every network
# namespace shares (an abstract socket would not be: X clients fall back to the file).
#
#   hp_lan_up [FOLDER]
#                 makes the namespaces; sets HP_LAN_PC_NS, HP_LAN_DEVICE_NS, HP_LAN_PC_ADDR,
#                 HP_LAN_DEVICE_ADDR. Returns 1, with the reason in hp_lan_why, where
#                 namespaces can't be made here.
#   hp_lan_down   kills what still runs in them and removes them.
# Should the run be killed before hp_lan_down, a watcher in a session of its own removes the
# namespaces (and what runs in them) once the run's shell is gone, and FOLDER with them.

HP_LAN_PC_ADDR=10.78.0.1
HP_LAN_DEVICE_ADDR=10.78.0.2
hp_lan_why=""
hp_lan_watcher=""

hp_lan_up() {
  [[ $(id -u) -eq 0 ]] || { hp_lan_why="the test LAN's network namespaces need root"; return 1; }
  command -v ip >/dev/null || { hp_lan_why="ip (iproute2) is not installed"; return 1; }
  local id="hpl$$x$RANDOM"
  HP_LAN_PC_NS="$id-pc"
  HP_LAN_DEVICE_NS="$id-dev"
  if ! ip netns add "$HP_LAN_PC_NS" 2>/dev/null; then
    hp_lan_why="can't create a network namespace (ip netns add failed)"
    return 1
  fi
  if ! ip netns add "$HP_LAN_DEVICE_NS" 2>/dev/null; then
    ip netns del "$HP_LAN_PC_NS" 2>/dev/null
    hp_lan_why="can't create a network namespace (ip netns add failed)"
    return 1
  fi
  export HP_LAN_PC_NS HP_LAN_DEVICE_NS HP_LAN_PC_ADDR HP_LAN_DEVICE_ADDR
  # The folder goes in through the environment: this watcher's command line names no work
  # folder, so the run's own sweep for left-behind processes leaves it alone.
  HP_LAN_FOLDER="${1:-}" setsid bash -c '
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    for ns in "$2" "$3"; do
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    done
    [[ -z "$HP_LAN_FOLDER" ]] || rm -rf "$HP_LAN_FOLDER"' hp-lan-watcher "$$" "$HP_LAN_PC_NS" "$HP_LAN_DEVICE_NS" </dev/null >/dev/null 2>&1 &
  hp_lan_watcher=$!

  local ns
  for ns in "$HP_LAN_PC_NS" "$HP_LAN_DEVICE_NS"; do
    # Before any link exists, so none gets an IPv6 address of its own.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null
    ip -n "$ns" link set lo up
  done
  ip -n "$HP_LAN_PC_NS" link add hplan0 type veth peer name hplan1 netns "$HP_LAN_DEVICE_NS"
  ip -n "$HP_LAN_PC_NS" addr add "$HP_LAN_PC_ADDR/24" dev hplan0
  ip -n "$HP_LAN_DEVICE_NS" addr add "$HP_LAN_DEVICE_ADDR/24" dev hplan1
  ip -n "$HP_LAN_PC_NS" link set hplan0 up
  ip -n "$HP_LAN_DEVICE_NS" link set hplan1 up
}

hp_lan_down() {
  local ns p
  for ns in "${HP_LAN_PC_NS:-}" "${HP_LAN_DEVICE_NS:-}"; do
    [[ -n "$ns" ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  if [[ -n "$hp_lan_watcher" ]]; then
    kill "$hp_lan_watcher" 2>/dev/null
    hp_lan_watcher=""
  fi
}
