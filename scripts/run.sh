#!/usr/bin/env bash
# The main job: installs dependencies, builds every program in release mode, installs the node
# program where the app starts it from, sets up what the node needs to run for a normal user, and
# starts the desktop app, which drives the node. Run it as root, through sudo or in a root shell
# (su -): the app runs as the user whose desktop it is, never as root (lab/desktop_session.py):
# the user named with --desktop-user NAME, else the user who ran sudo, else the one user with a
# desktop session here.
#
# On a desktop session (DISPLAY or WAYLAND_DISPLAY) it installs the app with its desktop entry and
# icon, brings up the local network of lab/ (its orchestrator and node b; lab/desktop_lab.py) and
# starts the app pointed at it: the app starts the lab's node program, which the user signs on
# through their own browser. Quitting the app, Ctrl-C here, SIGTERM or closing the terminal takes
# the network down again; after a SIGKILL the next run does.
#
# Without a desktop session, or with the option --local-network, it runs the local network's
# demonstration instead (an orchestrator and two nodes in network namespaces of their own): the
# nodes' status, a ping and a few seconds of TCP throughput between them; then it takes it down
# again and exits 0 when the network worked.
set -euo pipefail

if [[ "$(id -u)" != 0 ]]; then
  echo "The main job installs the node program for every user: run it as root, with sudo" \
       "(sudo bash scripts/run.sh) or in a root shell (su -, then bash $(realpath -- "$0"))" >&2
  exit 1
fi
cd "$(dirname "$0")/.."

# A root shell from su without "-" keeps the user's PATH, without the system's folders (setcap,
# and the programs that dpkg runs).
case ":$PATH:" in
  *:/usr/sbin:*) ;;
  *) export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" ;;
esac

local_network=0
desktop_user_args=()
app_args=()
while (($#)); do
  case "$1" in
    --local-network) local_network=1 ;;
    --desktop-user)
      if (($# < 2)); then
        echo "--desktop-user needs the name of the user whose desktop the app starts on" >&2
        exit 1
      fi
      desktop_user_args=(--desktop-user "$2")
      shift ;;
    --desktop-user=*) desktop_user_args=(--desktop-user "${1#*=}") ;;
    *) app_args+=("$1") ;;
  esac
  shift
done

bash scripts/install-deps.sh

# Whose desktop the app starts on, and what it gets of it: the user named with --desktop-user,
# else who ran sudo, else (root without sudo) the user whose display this shell names or the one
# user with a desktop session; it says in one line what to do when it cannot tell. The app gets
# that desktop's variables and none of root's own (its runtime folder and session bus).
session_args=("${desktop_user_args[@]}")
[[ "$local_network" == 0 ]] || session_args+=(--local-network)
found=$(/usr/bin/python3 lab/desktop_session.py "${session_args[@]}") || exit 1
desktop_user=root
desktop_uid=0
desktop_gid=0
desktop_how=
session_variables=()
while IFS= read -r line; do
  name=${line%%=*}
  value=${line#*=}
  case "$name" in
    user) desktop_user=$value ;;
    uid) desktop_uid=$value ;;
    gid) desktop_gid=$value ;;
    how) desktop_how=$value ;;
    DISPLAY | WAYLAND_DISPLAY | XAUTHORITY | XDG_SESSION_TYPE | XDG_CURRENT_DESKTOP | DESKTOP_SESSION | \
      XDG_RUNTIME_DIR | DBUS_SESSION_BUS_ADDRESS)
      session_variables+=("$name=$value") ;;
  esac
done <<<"$found"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DESKTOP_SESSION XDG_RUNTIME_DIR \
  DBUS_SESSION_BUS_ADDRESS
if ((${#session_variables[@]})); then
  export "${session_variables[@]}"
fi

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=${TINDREL_BUILD_ROOT:-build}/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_WARNINGS_AS_ERRORS=OFF
# What the main job runs: the node, the app with its icons, and the local network's programs
# (the target main-job of CMakeLists.txt).
cmake --build "$build_dir" --target main-job

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}

# Every folder from the given one up to / that exists belongs to root, and nobody else may change
# what it holds (a sticky folder lets others add files, not replace root's).
only_root_changes() {
  local path=$1 owner mode
  while :; do
    if [[ -e "$path" ]]; then
      read -r owner mode < <(stat -L -c '%u %a' "$path")
      if [[ "$owner" != 0 ]] || { ((8#$mode & 8#022)) && ! ((8#$mode & 8#1000)); }; then
        echo "$path: must belong to root and be writable by root alone" >&2
        return 1
      fi
    fi
    [[ "$path" == / ]] && return 0
    path=$(dirname "$path")
  done
}

# The node runs as the user who starts the app, and needs CAP_NET_ADMIN for its tunnel
# interface. It gets that capability from its program file, which therefore belongs to root and
# can be changed by root alone, as can every folder above it (a write to the file drops the
# capability, so it is set last). The app checks all of this before it starts the node.
node_program=$(cache_value TINDREL_NODE_PROGRAM)
if [[ "$node_program" != /* ]]; then
  echo "TINDREL_NODE_PROGRAM must be an absolute path: $node_program" >&2
  exit 1
fi
only_root_changes "$(dirname "$node_program")"
install -D -o root -g root -m 0755 "$build_dir/td-vodov/td-vodov" "$node_program"
setcap cap_net_admin=ep "$node_program"
echo "Installed the node program as $node_program with the capability cap_net_admin"

# Earlier versions of this job left the lab's node program beside it, with the capability and
# runnable by every user; it trusts a test key. Each desktop run now installs its own copy for
# that run only (lab/desktop_lab.py).
stale_lab_node=$(dirname "$node_program")/td-vodov-lab
if [[ -e "$stale_lab_node" || -L "$stale_lab_node" ]]; then
  rm -f "$stale_lab_node"
  echo "Removed $stale_lab_node, which an earlier run of this job left installed with a capability"
fi

# The node opens the tunnel device as that user. udev gives it mode 0666 on a standard system;
# where nothing did (a system without udev), the same mode is set here, until the next boot.
if [[ -c /dev/net/tun && "$(stat -c %a /dev/net/tun)" != 666 ]]; then
  chmod 0666 /dev/net/tun
  echo "Opened /dev/net/tun to every user, as udev does"
fi

# The node writes its log into the log folder as that user: the folder belongs to the user who
# ran this job, and nobody else may write to it. Logs of earlier runs as root stay until the node
# moves them aside.
log_directory=$(cache_value TINDREL_LOG_DIRECTORY)
if [[ "$log_directory" != /* || -L "$log_directory" ]]; then
  echo "TINDREL_LOG_DIRECTORY must be an absolute path and not a link: $log_directory" >&2
  exit 1
fi
only_root_changes "$(dirname "$log_directory")"
install -d -o "$desktop_uid" -g "$desktop_gid" -m 0755 "$log_directory"
echo "The node of $desktop_user logs to $log_directory"

app=$build_dir/app/Tindrel
if [[ "$local_network" == 1 || ( -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ) ]]; then
  if [[ "$local_network" == 0 ]]; then
    echo "Built the node and the app in $build_dir. The app needs a desktop session" \
         "(DISPLAY or WAYLAND_DISPLAY) to start: $app"
  fi
  echo "Running the local network (lab/README.md)"
  if ! /usr/bin/python3 lab/tindrel_lab.py demo --node "$build_dir/lab/td-vodov-lab" \
       --orchestrator "$build_dir/td-vodov/tests/e2e/tindrel_tunnel_node" \
       --domain "$(cache_value TINDREL_LAB_ORCHESTRATOR_DOMAIN)"; then
    echo "The local network did not work: see the messages above" >&2
    exit 1
  fi
  echo "The local network worked"
  exit 0
fi
# The app, its desktop entry (the menu's entry, and the handler of the single-sign-on redirect
# that the browser passes to xdg-open) and its icon, under the build's installation prefix.
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
only_root_changes "$prefix"
cmake --install "$build_dir" --component desktop
if command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$prefix/share/applications"
fi
app_program=$prefix/bin/Tindrel
echo "Installed the app as $app_program with its desktop entry" \
     "$prefix/share/applications/$(cache_value TINDREL_APP_ID).desktop"
echo "The app starts on the desktop of $desktop_user ($desktop_how)"

# The local network's run installs the lab's node program, which the app starts in place of the
# node program, for that run only and for $desktop_user only; it takes it away again however the
# run ends, and a run removes what an earlier one that was killed left (lab/README.md).
exec /usr/bin/python3 lab/desktop_lab.py --node "$build_dir/lab/td-vodov-lab" \
  --orchestrator "$build_dir/td-vodov/tests/e2e/tindrel_tunnel_node" \
  --domain "$(cache_value TINDREL_LAB_ORCHESTRATOR_DOMAIN)" \
  --signin-domain "$(cache_value TINDREL_SSO_SIGNIN_DOMAIN)" \
  --app "$app_program" --user "$desktop_user" -- "${app_args[@]}"
