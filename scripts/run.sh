#!/usr/bin/env bash
# The main job: installs dependencies, builds every program in release mode, installs the node
# program where the app starts it from, and starts the desktop app, which drives the node.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=${TINDREL_BUILD_ROOT:-build}/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir"

# The app starts the node program from the path it was built with (TINDREL_NODE_PROGRAM).
node_program=$(sed -n 's/^TINDREL_NODE_PROGRAM:STRING=//p' "$build_dir/CMakeCache.txt")
install -D -m 755 "$build_dir/td-vodov/td-vodov" "$node_program"
echo "Installed the node program as $node_program"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Built the node and the app in $build_dir. The app needs a desktop session" \
       "(DISPLAY or WAYLAND_DISPLAY) to start: $build_dir/app/Tindrel"
  exit 0
fi
exec "$build_dir/app/Tindrel" "$@"
