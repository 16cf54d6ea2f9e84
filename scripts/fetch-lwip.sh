#!/usr/bin/env bash
# Fetches Debian's lwIP source package and unpacks it, with Debian's patches applied, into a cache
# outside the checkout: $TINDREL_DEPS_CACHE/lwip-<version> (default /var/cache/tindrel). The build
# compiles it with the node's own lwipopts.h and arch/cc.h.
#
# The source comes from trixie (2.2.1) or, failing that, from bookworm (2.1.3). apt runs with a
# private configuration: its own source list, lists directory and no package caches, so the
# system's apt state is never touched. The archive's address is read from apt's own configuration.
#
# When an unpacked version is in the cache already, the script prints its path and returns at once.
set -euo pipefail

cache_root=${TINDREL_DEPS_CACHE:-/var/cache/tindrel}
# Suite and version prefix, preferred first.
candidates=("trixie 2.2.1+" "bookworm 2.1.3+")

cached() {
  local prefix dir
  for candidate in "${candidates[@]}"; do
    prefix=${candidate#* }
    for dir in "$cache_root"/lwip-"$prefix"*; do
      if [[ -f "$dir/src/include/lwip/init.h" &&
            (-f "$dir/contrib/ports/unix/port/sys_arch.c" || -f "$dir/port/sys_arch.c") ]]; then
        echo "$dir"
        return 0
      fi
    done
  done
  return 1
}

if dir=$(cached); then
  echo "lwIP source: $dir"
  exit 0
fi

# The Debian archive the system already uses: the entry whose suite is the system's own release.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' |
  awk -v codename="$codename" '$2 == codename && $3 == "deb" { print $1; exit }')
if [[ -z "$archive" ]]; then
  archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' |
    awk '$3 == "deb" && $2 !~ /-security$/ && $2 !~ /-updates$/ { print $1; exit }')
fi
if [[ -z "$archive" ]]; then
  echo "fetch-lwip: no Debian archive found in apt's configuration" >&2
  exit 1
fi
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.lwip-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/download" "$work/unpack"

: >"$work/sources.list"
for candidate in "${candidates[@]}"; do
  echo "deb-src [signed-by=$keyring] $archive ${candidate%% *} main" >>"$work/sources.list"
done

apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)

echo "Fetching lwIP source lists from $archive"
apt-get "${apt_options[@]}" update -q </dev/null >"$work/update.log" 2>&1 || {
  cat "$work/update.log" >&2
  exit 1
}

available=$(apt-cache "${apt_options[@]}" showsrc lwip 2>/dev/null |
  awk '/^Package: /{ pkg = $2 } /^Version: / && pkg == "lwip" { print $2 }')

version=
for candidate in "${candidates[@]}"; do
  prefix=${candidate#* }
  version=$(awk -v prefix="$prefix" 'index($0, prefix) == 1' <<<"$available" | sort -V | tail -n 1)
  [[ -n "$version" ]] && break
done
if [[ -z "$version" ]]; then
  echo "fetch-lwip: no lwip source package of a known version (found: ${available:-none})" >&2
  exit 1
fi

echo "Downloading lwip $version"
(cd "$work/download" &&
  apt-get "${apt_options[@]}" source --download-only -q "lwip=$version" </dev/null >"$work/source.log" 2>&1) || {
  cat "$work/source.log" >&2
  exit 1
}
dsc=$(echo "$work"/download/lwip_*.dsc)
dpkg-source -x "$dsc" "$work/unpack/lwip" >"$work/unpack.log" 2>&1 || {
  cat "$work/unpack.log" >&2
  exit 1
}

target="$cache_root/lwip-$version"
rm -rf "$target"
mv "$work/unpack/lwip" "$target"
echo "lwIP source: $target"
