#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Runs the test command (scripts/test.sh), or another command, on a fresh
# minimal install of a Debian release: debootstraps the release from the
# mirror that this machine's apt sources name, copies a clean clone of the
# current commit in (uncommitted changes are not in it), and runs the
# command there as root. The root is removed afterwards, whatever happens.
#
#   scripts/test-in-release.sh [--arch ARCH] [--jobs N] CODENAME [COMMAND...]
#       CODENAME: bookworm, trixie, sid, ...; COMMAND, run in the clone
#       (default: scripts/test.sh)
#       --arch: the Debian architecture of the root (default: this
#       machine's): amd64, i386, arm64, armhf, s390x, ... One this machine
#       cannot run itself (i386 runs as it is on amd64) runs under
#       qemu-user-static through binfmt_misc: the script mounts
#       /proc/sys/fs/binfmt_misc if need be and enables the architecture's
#       qemu entry (update-binfmts, binfmt-support), which stays enabled.
#       Emulated, the tests allow for a machine 10 times slower
#       (CREATETOKEN_TEST_SLOWDOWN, which a caller may set otherwise), and
#       arm64 gets qemu's cheap pointer authentication, or none from a qemu
#       before 8.0 (QEMU_CPU, which a caller may set otherwise).
#       --jobs: the parallel jobs of the builds and test runs inside
#       (CMAKE_BUILD_PARALLEL_LEVEL, which the scripts follow; default: all
#       cores). Emulated roots are slow: give each a share of the cores.
#
# As root, on Debian with debootstrap. The mounts the chroot needs (/proc,
# /dev, /sys, the package cache) live in a private mount namespace and go
# with it. Downloaded packages are kept under $TEST_IN_RELEASE_CACHE
# (default /var/cache/createtoken-releases), per release and architecture,
# for the next run; apt checks each against the release's signed index
# before it is used. Inside the chroot user namespaces are refused; the
# test command falls back to a plain network namespace as root.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: scripts/test-in-release.sh [--arch ARCH] [--jobs N] CODENAME [COMMAND...]"
host_arch=$(dpkg --print-architecture)
arch=$host_arch
jobs=""
while (($#)); do
  case $1 in
    --arch) arch=${2:-}; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --jobs) jobs=${2:-}; shift 2 || { echo "$usage" >&2; exit 2; } ;;
    --jobs=*) jobs=${1#--jobs=}; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) break ;;
  esac
done
codename=${1:-}
[[ $codename =~ ^[a-z][a-z0-9-]*$ && $arch =~ ^[a-z][a-z0-9]*$ && $jobs =~ ^([1-9][0-9]*)?$ ]] ||
  { echo "$usage" >&2; exit 2; }
shift
command=("$@")
((${#command[@]})) || command=(scripts/test.sh)
[[ $(id -u) -eq 0 ]] || { echo "test-in-release: must run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
for tool in debootstrap unshare chroot git findmnt; do
  command -v "$tool" >/dev/null || { echo "test-in-release: $tool is not installed" >&2; exit 2; }
done

# The architectures this machine runs without an emulator.
native() {
  [[ $1 == "$host_arch" ]] || case $host_arch:$1 in
    amd64:i386 | arm64:armhf | arm64:armel) return 0 ;;
    *) return 1 ;;
  esac
}
# An architecture it does not run natively gets qemu's user-mode emulator,
# registered with binfmt_misc's "fix binary" flag, so that the kernel holds
# the interpreter open and the root needs no copy of it.
emulate() {
  local qemu
  case $1 in
    arm64) qemu=aarch64 ;;
    armhf | armel) qemu=arm ;;
    i386) qemu=i386 ;;
    amd64) qemu=x86_64 ;;
    ppc64el) qemu=ppc64le ;;
    *) qemu=$1 ;;  # s390x, riscv64, mips64el, ...
  esac
  command -v update-binfmts >/dev/null && [[ -e /usr/share/binfmts/qemu-$qemu ]] ||
    { echo "test-in-release: $1 needs qemu-user-static and binfmt-support (qemu-$qemu)" >&2; exit 2; }
  if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
    echo "== mounting binfmt_misc on /proc/sys/fs/binfmt_misc"
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu
  if ! grep -qx enabled "$entry" 2>/dev/null; then
    echo "== enabling qemu-$qemu in binfmt_misc"
    update-binfmts --enable "qemu-$qemu"
  fi
  grep -q '^flags:.*F' "$entry" ||
    { echo "test-in-release: $entry is registered without the fix-binary flag" >&2; exit 2; }
  local version
  version=$(/usr/bin/qemu-"$qemu"-static --version | head -n1)
  echo "== $1 runs under $version"
  # qemu's arm64 pointer authentication computes the architected cipher in
  # software at every signed call and return: the root's programs, built
  # with it, run about 7 times slower than with none. qemu 8.0 and later
  # have a cheap cipher of their own; an older one gets a CPU without it,
  # on which the signing instructions are no-ops. A caller's QEMU_CPU wins.
  if [[ $1 == arm64 && -z ${QEMU_CPU:-} ]]; then
    if [[ $version =~ version\ ([0-9]+)\. ]] && ((BASH_REMATCH[1] >= 8)); then
      qemu_cpu=max,pauth-impdef=on
    else
      qemu_cpu=max,pauth=off
      echo "== QEMU_CPU=$qemu_cpu: without pointer authentication (this qemu has only the slow cipher)"
    fi
  fi
}
qemu_cpu=${QEMU_CPU:-}
slowdown=${CREATETOKEN_TEST_SLOWDOWN:-}
if ! native "$arch"; then
  emulate "$arch"
  slowdown=${slowdown:-10}
fi
[[ $slowdown =~ ^([1-9][0-9]?|100)?$ ]] ||
  { echo "test-in-release: CREATETOKEN_TEST_SLOWDOWN must be a whole number from 1 to 100" >&2; exit 2; }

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

cache=${TEST_IN_RELEASE_CACHE:-/var/cache/createtoken-releases}/$codename/$arch
mkdir -p "$cache/debootstrap" "$cache/apt"
root=$(mktemp -d "${TMPDIR:-/var/tmp}/createtoken-$codename-$arch.XXXXXX")
chmod 755 "$root"  # a system's root: apt's own user must reach its lists
cleanup() {
  # A run cut short may leave programs in the root (dpkg, run by apt in a
  # session of its own): stop them first, or they write into what is being
  # removed.
  local process waited=0
  while :; do
    local left=()
    for process in /proc/[0-9]*; do
      [[ $process/root -ef $root ]] && left+=("${process#/proc/}")
    done
    ((${#left[@]})) || break
    ((waited < 20)) || { echo "test-in-release: processes ${left[*]} run on in $root; left in place" >&2; return; }
    kill -KILL "${left[@]}" 2>/dev/null || true
    sleep 0.5
    waited=$((waited + 1))
  done
  # Every mount was made in the namespace, which has ended; a mount seen
  # here would mean otherwise, and removing through it would reach the
  # host's /dev: keep the root then.
  if findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; then
    echo "test-in-release: $root still has mounts; left in place" >&2
    return
  fi
  rm -rf --one-file-system "$root"
  rm -f "$root.log"
}
trap cleanup EXIT

started=$(date +%s)
# The commit as it is now: one made while debootstrap runs is not taken.
commit=$(git -C "$source_dir" rev-parse --verify HEAD)
if [[ -n ${TEST_IN_RELEASE_BASE:-} ]]; then
  # A root made before by debootstrap, copied and never changed itself.
  echo "== copying $TEST_IN_RELEASE_BASE into $root"
  cp -a "$TEST_IN_RELEASE_BASE"/. "$root"/
else
  echo "== debootstrap $codename ($arch) from $mirror into $root"
  if ! debootstrap --variant=minbase --arch="$arch" --cache-dir="$cache/debootstrap" "$codename" "$root" "$mirror" \
    >"$root.log" 2>&1; then
    tail -n 30 "$root.log" >&2
    rm -f "$root.log"
    echo "test-in-release: debootstrap of $codename ($arch) failed" >&2
    exit 1
  fi
  rm -f "$root.log"
fi
# A dated snapshot of a suite may be past the Valid-Until of its Release
# file; its signature is still checked.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99createtoken-valid-until"
cp /etc/resolv.conf "$root/etc/resolv.conf"

git clone -q --no-hardlinks "$source_dir" "$root/src"
git -C "$root/src" checkout -q --detach "$commit"
echo "== $codename ($arch) ready in $(($(date +%s) - started)) s; commit $commit"

# The root's system OpenSSL configuration is made as a real host's is: the
# file OpenSSL reads (/usr/lib/ssl/openssl.cnf, a link to Debian's
# /etc/ssl/openssl.cnf) names its set-up through a chain of sections,
# openssl_conf -> ssl_conf -> system_default, and the policy of the last is
# a file of its own that it includes, as crypto-policies keeps it. The
# policy sets a group list other than the library's default, one that this
# release's OpenSSL knows: its hybrid key exchange first where it lists
# one. The command given runs under it.
host_openssl_config() {
  run_in_root sh -c '
    set -e
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends openssl >/dev/null
    if openssl list -tls-groups 2>/dev/null | grep -qw X25519MLKEM768; then
      groups=X25519MLKEM768:X25519:P-256
    else
      groups=X25519:P-256:P-384
    fi
    printf "%s\n" \
      "# The OpenSSL configuration of this host (scripts/test-in-release.sh):" \
      "# its TLS policy is kept apart, in the file included below." \
      "openssl_conf = host_init" "" \
      "[host_init]" "providers = host_providers" "ssl_conf = host_ssl" "" \
      "[host_providers]" "default = host_default_provider" "" \
      "[host_default_provider]" "activate = 1" "" \
      "[host_ssl]" "system_default = host_tls_policy" "" \
      "[host_tls_policy]" ".include /etc/ssl/host-tls-policy.cnf" >/etc/ssl/openssl.cnf
    printf "MinProtocol = TLSv1.2\nGroups = %s\n" "$groups" >/etc/ssl/host-tls-policy.cnf
    # Where a release ships no link from the directory OpenSSL reads, one as Debian makes it.
    [ /usr/lib/ssl/openssl.cnf -ef /etc/ssl/openssl.cnf ] || ln -sfn /etc/ssl/openssl.cnf /usr/lib/ssl/openssl.cnf
    echo "== OpenSSL reads $(readlink -f /usr/lib/ssl/openssl.cnf), which includes /etc/ssl/host-tls-policy.cnf: Groups = $groups"'
}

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
  host_openssl_config || return
  run_in_root sh -c 'cd /src && exec "$@"' sh "$@" || status=$?
  # What the release built and tested with.
  run_in_root sh -c '
    echo "== versions: $(. /etc/os-release && echo "$PRETTY_NAME"), $(dpkg --print-architecture)"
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
    ${FUZZ_SECONDS:+FUZZ_SECONDS="$FUZZ_SECONDS"} ${jobs:+CMAKE_BUILD_PARALLEL_LEVEL="$jobs"} \
    ${slowdown:+CREATETOKEN_TEST_SLOWDOWN="$slowdown"} ${qemu_cpu:+QEMU_CPU="$qemu_cpu"} "$@"
}
status=0
unshare -m --propagation private bash -c "jobs=$jobs slowdown=$slowdown qemu_cpu=$(printf %q "$qemu_cpu"); $(declare -f inside run_in_root host_openssl_config); inside \"\$@\"" inside "$root" "$cache/apt" \
  "${command[@]}" || status=$?

took=$(($(date +%s) - started))
echo "== $codename ($arch): \"${command[*]}\" ended with status $status after $took s in all"
exit "$status"
