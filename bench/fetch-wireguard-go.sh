#!/usr/bin/env bash
# Fetches trixie's wireguard-go binary package (UDP GSO/GRO, batched I/O, TUN offloads) for the
# tunnel benchmark only, and unpacks it into a cache outside the checkout:
# $TINDREL_DEPS_CACHE/wireguard-go-<version> (default /var/cache/tindrel). Prints the program's
# path on its last line. Nothing is installed: the system's packages and apt state stay untouched.
#
# apt runs with a private configuration as scripts/fetch-lwip.sh does: its own source list (the
# archive the system already uses, suite trixie), lists directory and no package caches.
set -euo pipefail

cache_root=${TINDREL_DEPS_CACHE:-/var/cache/tindrel}
suite=trixie

# The program, in bin or sbin depending on the package's version.
program_in() {
  local candidate
  for candidate in "$1/usr/bin/wireguard-go" "$1/usr/sbin/wireguard-go"; do
    if [[ -x "$candidate" ]]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

for dir in "$cache_root"/wireguard-go-*; do
  if [[ -f "$dir/.suite-$suite" ]] && program_in "$dir"; then
    exit 0
  fi
done

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' |
  awk -v codename="$codename" '$2 == codename && $3 == "deb" { print $1; exit }')
if [[ -z "$archive" ]]; then
  echo "fetch-wireguard-go: no Debian archive found in apt's configuration" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.wireguard-go-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/download" "$work/unpack"
echo "deb [signed-by=$keyring] $archive $suite main" >"$work/sources.list"

apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::State::Status=/dev/null"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)

echo "Fetching $suite package lists from $archive" >&2
apt-get "${apt_options[@]}" update -q </dev/null >"$work/update.log" 2>&1 || {
  cat "$work/update.log" >&2
  exit 1
}
version=$(apt-cache "${apt_options[@]}" show wireguard-go 2>/dev/null |
  awk '/^Version: / { print $2 }' | sort -V | tail -n 1)
if [[ -z "$version" ]]; then
  echo "fetch-wireguard-go: $suite has no wireguard-go" >&2
  exit 1
fi
echo "Downloading wireguard-go $version" >&2
(cd "$work/download" &&
  apt-get "${apt_options[@]}" download -q "wireguard-go=$version" </dev/null >"$work/download.log" 2>&1) || {
  cat "$work/download.log" >&2
  exit 1
}
dpkg-deb -x "$work"/download/wireguard-go_*.deb "$work/unpack"
touch "$work/unpack/.suite-$suite"
target="$cache_root/wireguard-go-$version"
rm -rf "$target"
mv "$work/unpack" "$target"
program_in "$target" || {
  echo "fetch-wireguard-go: the package holds no wireguard-go program" >&2
  exit 1
}
