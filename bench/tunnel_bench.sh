#!/usr/bin/env bash
# Throughput of plain veth, wireguard-go (Debian 12's and trixie's), nebula and Tindrel (two client
# nodes directly, and relayed through the orchestrator-role node) side by side in one run on the
# same network namespaces: iperf3 with one and four TCP streams and a UDP rate sweep, interleaved,
# 3 repetitions; Gb/s min/median/max, Tindrel's ratio to each path, CPU per Gb/s, the idle and
# loaded memory of the tunnel processes and, per Tindrel node, the system calls (and futex calls)
# of its packet threads per MTU-sized tunnelled packet. Then the start-up of wireguard-go, nebula
# and Tindrel direct: from starting both ends to the first answered ping through the tunnel (see
# bench/tunnel_bench.cpp). Needs root.
#
# Installs its tools first (the dependency script's benchmark set: wireguard-go, wireguard-tools,
# nebula, iperf3, perf; trixie's wireguard-go is fetched into a cache, not installed) and builds an
# optimised build without sanitizers (TINDREL_BENCH_BUILD, default build/bench).
# Arguments go to the benchmark: [--seconds N] [--repetitions N] [--tests LIST] (a comma-separated
# subset of tcp1,tcp4,udp,startup; all by default) [--keep] [--no-perf].
set -euo pipefail
cd "$(dirname "$0")/.."

flock /tmp/tindrel-apt.lock bash scripts/install-deps.sh --bench >&2
trixie_wireguard_go=$(bash bench/fetch-wireguard-go.sh | tail -n 1)

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build=${TINDREL_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTINDREL_SANITIZE= >/dev/null
cmake --build "$build" --target tindrel_tunnel_bench tindrel_tunnel_node >&2

echo "kernel $(uname -r), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wireguard-go (bookworm) $(dpkg-query -W -f='${Version}' wireguard-go)," \
  "wireguard-go (trixie) $(sed -E 's|.*/wireguard-go-([^/]*)/usr/.*|\1|' <<<"$trixie_wireguard_go")," \
  "nebula $(dpkg-query -W -f='${Version}' nebula), iperf3 $(dpkg-query -W -f='${Version}' iperf3)"
exec "$build/bench/tindrel_tunnel_bench" --wireguard-go /usr/bin/wireguard-go \
  --wireguard-go-trixie "$trixie_wireguard_go" --nebula /usr/bin/nebula --nebula-cert /usr/bin/nebula-cert "$@"
