#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Runs the test command (scripts/test.sh), or another command, on a fresh
# minimal install of a Debian release: debootstraps the release from the
# mirror that this machine's apt sources name, copies a clean clone of the
# current commit in (uncommitted changes are not in it), and runs the
# command there as root. The root is removed afterwards, whatever happens.
#
#   scripts/test-in-release.sh CODENAME [COMMAND...]
#       CODENAME: bookworm, trixie, sid, ...; COMMAND, run in the clone
#       (default: scripts/test.sh)
#
# As root, on Debian with debootstrap. The mounts the chroot needs (/proc,
# /dev, /sys, the package cache) live in a private mount namespace and go
# with it. Downloaded packages are kept under $TEST_IN_RELEASE_CACHE
# (default /var/cache/createtoken-releases) for the next run; apt checks
# each against the release's signed index before it is used. Inside the
# chroot user namespaces are refused; the test command falls back to a
# plain network namespace as root.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: scripts/test-in-release.sh CODENAME [COMMAND...]"
codename=${1:-}
[[ $codename =~ ^[a-z][a-z0-9-]*$ ]] || { echo "$usage" >&2; exit 2; }
shift
command=("$@")
((${#command[@]})) || command=(scripts/test.sh)
[[ $(id -u) -eq 0 ]] || { echo "test-in-release: must run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
for tool in debootstrap unshare chroot git findmnt; do
  command -v "$tool" >/dev/null || { echo "test-in-release: $tool is not installed" >&2; exit 2; }
done

# The Debian mirror of this machine's apt sources: the first "deb" entry
# that is not the security archive, in the deb822 files first.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    # One stanza per paragraph: its Types and URIs fields.
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) { types = $i; sub(/^Types:[ \t]*/, "", types) }
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
        }
        if (types ~ /(^| )deb( |$)/) {
          n = split(uris, uri, /[ \t]+/)
          for (j = 1; j <= n; j++) if (uri[j] != "" && uri[j] !~ /security/) { print uri[j]; exit }
        }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    # deb [options] URI suite component...
    sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]].*/\2/p' "$file" |
      grep -v security || true
  done
}
mirror=$(mirror | head -n1)
[[ $mirror =~ ^https?://[^[:space:]]+$ ]] ||
  { echo "test-in-release: no Debian mirror found in /etc/apt/sources.list{,.d/}" >&2; exit 2; }

cache=${TEST_IN_RELEASE_CACHE:-/var/cache/createtoken-releases}/$codename
mkdir -p "$cache/debootstrap" "$cache/apt"
root=$(mktemp -d "${TMPDIR:-/var/tmp}/createtoken-$codename.XXXXXX")
chmod 755 "$root"  # a system's root: apt's own user must reach its lists
cleanup() {
  # Every mount was made in the namespace, which has ended; a mount seen
  # here would mean otherwise, and removing through it would reach the
  # host's /dev: keep the root then.
  if findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; then
    echo "test-in-release: $root still has mounts; left in place" >&2
    return
  fi
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

started=$(date +%s)
if [[ -n ${TEST_IN_RELEASE_BASE:-} ]]; then
  # A root made before by debootstrap, copied and never changed itself.
  echo "== copying $TEST_IN_RELEASE_BASE into $root"
  cp -a "$TEST_IN_RELEASE_BASE"/. "$root"/
else
  echo "== debootstrap $codename from $mirror into $root"
  if ! debootstrap --variant=minbase --cache-dir="$cache/debootstrap" "$codename" "$root" "$mirror" \
    >"$root.log" 2>&1; then
    tail -n 30 "$root.log" >&2
    rm -f "$root.log"
    echo "test-in-release: debootstrap of $codename failed" >&2
    exit 1
  fi
  rm -f "$root.log"
fi
# A dated snapshot of a suite may be past the Valid-Until of its Release
# file; its signature is still checked.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99createtoken-valid-until"
cp /etc/resolv.conf "$root/etc/resolv.conf"

commit=$(git -C "$source_dir" rev-parse --verify HEAD)
git clone -q --no-hardlinks "$source_dir" "$root/src"
git -C "$root/src" checkout -q --detach "$commit"
echo "== $codename ready in $(($(date +%s) - started)) s; commit $commit"

# Runs in the private mount namespace: what it mounts goes when it ends.
inside() {
  local root=$1 cache=$2
  shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  mount --bind "$cache" "$root/var/cache/apt/archives"
  local status=0
  run_in_root sh -c 'cd /src && exec "$@"' sh "$@" || status=$?
  # What the release built and tested with.
  run_in_root sh -c '
    echo "== versions: $(. /etc/os-release && echo "$PRETTY_NAME")"
    g++ --version | head -n1
    clang --version 2>/dev/null | head -n1
    curl-config --version 2>/dev/null
    openssl version
    dpkg-query -W -f "\${Package} \${Version}\n" "libboost-json*-dev" 2>/dev/null | grep -v " \$"
    echo "node $(node --version 2>/dev/null)"' || true
  return "$status"
}
run_in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${FUZZ_SECONDS:+FUZZ_SECONDS="$FUZZ_SECONDS"} "$@"
}
status=0
unshare -m --propagation private bash -c "$(declare -f inside run_in_root); inside \"\$@\"" inside "$root" "$cache/apt" \
  "${command[@]}" || status=$?

took=$(($(date +%s) - started))
echo "== $codename: \"${command[*]}\" ended with status $status after $took s in all"
exit "$status"
