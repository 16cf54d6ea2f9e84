#!/usr/bin/env bash
# TCP throughput (iperf3, one stream and four) through two client nodes in network namespaces,
# next to plain veth in the same run, as Gb/s and as a ratio, and the CPU time per packet of each
# packet thread. Builds an optimised build without sanitizers first. Needs root.
# Arguments go to the benchmark: [--seconds N] [--keep].
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TINDREL_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_SANITIZE= >/dev/null
cmake --build "$build" --target tindrel_tunnel_bench tindrel_tunnel_node
exec "$build/bench/tindrel_tunnel_bench" "$@"
