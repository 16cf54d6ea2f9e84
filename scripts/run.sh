#!/usr/bin/env bash
# The main job: installs dependencies and builds every program in release mode.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=${TINDREL_BUILD_ROOT:-build}/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build_dir"

echo "Built the core runtime library in $build_dir; the node program is not built yet."
