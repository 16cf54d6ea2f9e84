#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's archive.
# Idempotent: when every package is present it only checks and returns.
# With --bench it installs the benchmark tools as well (bench/tunnel_bench.sh asks for them).
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config ccache git dpkg-dev xz-utils
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld iproute2
)
node_packages=(
  libssl-dev libc-ares-dev nlohmann-json3-dev libfmt-dev
  libfido2-dev libcbor-dev libroaring-dev liburing-dev
)
app_packages=(
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-tools-dev qt6-l10n-tools qt6-tools-dev-tools
  libqrencode-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qt-labs-platform
  qml6-module-qttest libcap-dev librsvg2-bin qt6-wayland libxcb1-dev qt6-translations-l10n
)
# The main job gives the node program its file capability (setcap) and registers the app's desktop
# entry; the app opens web pages, and the browser its redirects, through xdg-open.
main_job_packages=(libcap2-bin desktop-file-utils xdg-utils shared-mime-info)
test_peer_packages=(
  python3 python3-websockets python3-dnslib python3-cryptography openssl iperf3 nftables iputils-ping ethtool
  zbar-tools
  xvfb xdotool imagemagick dbus libglib2.0-bin at-spi2-core python3-gi gir1.2-atspi-2.0
)

# The tunnels a user would pick instead and the measuring tools, for bench/tunnel_bench.sh only:
# never linked, never shipped.
bench_packages=(wireguard-go wireguard-tools nebula iperf3 linux-perf strace)

wanted=("${build_packages[@]}" "${node_packages[@]}" "${app_packages[@]}"
  "${main_job_packages[@]}" "${test_peer_packages[@]}")
if [[ "${1:-}" == "--bench" ]]; then
  wanted+=("${bench_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    # A minimal Debian has no sudo: root's own shell does it.
    if ! command -v sudo >/dev/null; then
      echo "Installing the ${#missing[@]} missing packages needs root, and there is no sudo here: run this" \
           "command again as root (in a root shell: su -, then cd $PWD)" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  # dpkg runs programs from the system's folders, which a root shell from su without "-" leaves
  # off PATH.
  case ":$PATH:" in
    *:/usr/sbin:*) ;;
    *) export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" ;;
  esac
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q </dev/null
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# lwIP is built from Debian's source package with the node's own options (cached outside the
# checkout; a later run finds it there).
bash "$(dirname "$0")/fetch-lwip.sh"
