#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a finished build tree, installs it with
# dpkg into a scratch root, and checks what landed: the binary and its
# manual page, dependencies that dpkg-shlibdeps computed and this machine
# satisfies, every shared library of the binary resolved, a manual page
# that renders without a warning, the copyright file and the changelog
# where Debian expects them, the version the project's, and every date in
# the package SOURCE_DATE_EPOCH (the last commit's time unless set).
# With --release it also holds the package to what Debian asks of one:
# lintian -I --pedantic silent, hardening-check satisfied on every line
# (three with reasons checked here: stack clash, indirect branch tracking
# and, for a binary that is not AArch64's, branch protection).
#
# With --reproducible instead: clones the source's last commit twice, into
# two directories of different names, builds each (the default build
# type, RelWithDebInfo, whose debug information names files; no tests),
# packs it with SOURCE_DATE_EPOCH unset, and checks that the two .deb
# files are the same bytes.
#
# The installed createtoken is never run: ldd only asks the dynamic loader
# to list libraries, which runs none of the program's code.
#
# Usage: package_test.sh [--release] BUILD_DIR SOURCE_DIR [CPACK]
#        package_test.sh --reproducible SOURCE_DIR [CMAKE [CPACK]]
# Writes nothing outside a temporary directory of its own (cpack's install
# step leaves its install_manifest.txt in BUILD_DIR, as any install does).
set -euo pipefail

usage="usage: package_test.sh [--release] BUILD_DIR SOURCE_DIR [CPACK] | --reproducible SOURCE_DIR [CMAKE [CPACK]]"
mode=tree
case "${1:-}" in
  --release) mode=release; shift ;;
  --reproducible) mode=reproducible; shift ;;
esac

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
require() {
  for tool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh --tests)" >&2; exit 1; }
  done
}
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "package checks passed"
  exit 0
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/createtoken-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# pack BUILD_DIR OUT_DIR [ENV...]: cpack into OUT_DIR; sets $deb to the one .deb made.
pack() {
  local from=$1 out=$2
  shift 2
  if ! env "$@" "$cpack" -G DEB --config "$from/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1; then
    cat "$out.log" >&2
    echo "FAIL: cpack could not build the package from $from (is the build tree built?)" >&2
    exit 1
  fi
  shopt -s nullglob
  local made=("$out"/*.deb)
  shopt -u nullglob
  if ((${#made[@]} != 1)); then
    echo "FAIL: expected one .deb from cpack in $out, got ${#made[@]}" >&2
    exit 1
  fi
  deb=${made[0]}
}

# -- two clones, two builds, one package -----------------------------------
if [[ $mode == reproducible ]]; then
  source_dir=${1:?$usage}
  cmake=${2:-cmake}
  cpack=${3:-cpack}
  require git "$cmake" "$cpack" sha256sum ninja
  commit=$(git -C "$source_dir" rev-parse --verify HEAD) || { echo "FAIL: $source_dir is not a git checkout" >&2; exit 1; }
  echo "packing commit $commit twice (uncommitted changes are not in it)"
  jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  packages=()
  # Names of different lengths, so that a build path left in the binary
  # shifts what follows it too.
  for place in one second-and-longer; do
    dir=$scratch/$place
    git clone -q --no-hardlinks "$source_dir" "$dir/src"
    if ! env -u SOURCE_DATE_EPOCH "$cmake" -S "$dir/src" -B "$dir/build" -G Ninja \
      -DCREATETOKEN_BUILD_TESTS=OFF >"$dir/configure.log" 2>&1 ||
      ! "$cmake" --build "$dir/build" -j "$jobs" >"$dir/build.log" 2>&1; then
      cat "$dir/configure.log" "$dir/build.log" 2>/dev/null >&2
      echo "FAIL: the clone in $dir does not build" >&2
      exit 1
    fi
    mkdir -p "$dir/out"
    pack "$dir/build" "$dir/out" -u SOURCE_DATE_EPOCH
    packages+=("$deb")
    sha256sum "$deb" | sed "s|$scratch/||"
  done
  if ! cmp -s "${packages[0]}" "${packages[1]}"; then
    fail "two builds of one commit give two different packages"
    # Where they differ: the members' listings, then the files themselves.
    diff <(dpkg-deb -c "${packages[0]}") <(dpkg-deb -c "${packages[1]}") >&2 || true
    for i in 0 1; do
      mkdir -p "$scratch/unpacked$i" && dpkg-deb -R "${packages[$i]}" "$scratch/unpacked$i"
    done
    diff -r "$scratch/unpacked0" "$scratch/unpacked1" >&2 || true
  fi
  finish
fi

build_dir=${1:?$usage}
source_dir=${2:?$usage}
cpack=${3:-cpack}
require "$cpack" dpkg dpkg-deb dpkg-query dpkg-shlibdeps ldd man gzip readelf od tar
if [[ $mode == release ]]; then
  require lintian hardening-check objdump
fi
[[ -f "$build_dir/CPackConfig.cmake" ]] || { echo "FAIL: no CPackConfig.cmake in $build_dir" >&2; exit 1; }

# -- build the package ---------------------------------------------------
mkdir -p "$scratch/out"
pack "$build_dir" "$scratch/out"
echo "built $(basename "$deb")"

# -- control fields ------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == createtoken ]] || fail "package name is '$(dpkg-deb -f "$deb" Package)'"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer"
[[ -n $(dpkg-deb -f "$deb" Section) ]] || fail "no Section"
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no Description"
version=$(dpkg-deb -f "$deb" Version)
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ -n $version && $version == "$project_version" ]] ||
  fail "the package's version '$version' is not the project's '$project_version'"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Only dpkg-shlibdeps writes versioned library packages such as these; a
# hand-written list would have to name them all by guess. libcurl's is
# whichever package holds libcurl.so.4 here: libcurl4 on Debian 12,
# libcurl4t64 from Debian 13 on (the 64-bit time transition).
curl_package=$(dpkg-query -S '*/libcurl.so.4' 2>/dev/null | sed -n '1s/[:,].*//p')
[[ -n $curl_package ]] || fail "no installed package holds libcurl.so.4"
for library_package in libc6 ${curl_package:+"$curl_package"}; do
  grep -Eq "(^|, )$library_package \(>= [^)]+\)" <<<"$depends" ||
    fail "Depends has no versioned $library_package: $depends"
done

# Each dependency (any one of its alternatives) is installed here at a
# version that satisfies it, so the package would install on this machine.
dependency_pattern='^[[:space:]]*([a-z0-9.+-]+)(:[a-z0-9]+)?[[:space:]]*(\(([<>=]+)[[:space:]]*([^)]+)\))?[[:space:]]*$'
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  satisfied=no
  IFS='|' read -ra alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    if [[ $alternative =~ $dependency_pattern ]]; then
      name=${BASH_REMATCH[1]} relation=${BASH_REMATCH[4]} wanted=${BASH_REMATCH[5]}
    else
      fail "cannot read the dependency '$alternative'"
      continue
    fi
    status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || continue
    installed=$(dpkg-query -W -f='${Version}' "$name")
    if [[ -z $relation ]] || dpkg --compare-versions "$installed" "$relation" "$wanted"; then
      satisfied=yes
      break
    fi
  done
  [[ $satisfied == yes ]] || fail "dependency not satisfied on this machine:$clause"
done

# -- install into a scratch root -----------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch root's database knows none of the libraries (checked on the
# host above), hence --force-depends. --path-include undoes any path-exclude
# (such as a container's "no manual pages") in the host's dpkg settings.
if ! dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless --force-depends \
  --path-include='*' -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  echo "FAIL: dpkg could not install the package into $root" >&2
  exit 1
fi
[[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' createtoken) == "install ok installed" ]] ||
  fail "dpkg does not record createtoken as installed"

binary=$root/usr/bin/createtoken
page=$root/usr/share/man/man1/createtoken.1.gz
docs=$root/usr/share/doc/createtoken
[[ -f $binary && -x $binary ]] || fail "usr/bin/createtoken did not land (or is not executable)"
[[ -f $page ]] || fail "usr/share/man/man1/createtoken.1.gz did not land"
listed=$(dpkg-query --admindir="$root/var/lib/dpkg" -L createtoken)
for path in /usr/bin/createtoken /usr/share/man/man1/createtoken.1.gz \
  /usr/share/doc/createtoken/copyright /usr/share/doc/createtoken/changelog.gz; do
  grep -qx "$path" <<<"$listed" || fail "dpkg's file list lacks $path"
done
# -- the binary's libraries ----------------------------------------------
if [[ -f $binary ]]; then
  if ! libraries=$(ldd "$binary" 2>&1); then
    fail "ldd failed: $libraries"
  fi
  echo "$libraries"
  grep -q 'not found' <<<"$libraries" && fail "unresolved libraries: $(grep 'not found' <<<"$libraries")"
  for library in libcurl.so.4 libc.so.6; do
    grep -Eq "^[[:space:]]*$library => /" <<<"$libraries" || fail "$library does not resolve to a file"
  done
fi

# -- the manual page -----------------------------------------------------
if [[ -f $page ]]; then
  gzip -t "$page" || fail "the manual page is not valid gzip"
  if gzip -dc "$page" | grep -n '@[A-Z_]*@'; then
    fail "the manual page keeps unfilled @...@ placeholders"
  fi
  # man-db's seccomp sandbox cannot start in some containers.
  if ! MANWIDTH=80 MAN_DISABLE_SECCOMP=1 LC_ALL=C.UTF-8 man --warnings -l "$page" \
    >"$scratch/page.txt" 2>"$scratch/page.err"; then
    fail "man could not render the page: $(cat "$scratch/page.err")"
  elif [[ -s $scratch/page.err ]]; then
    fail "man warns about the page: $(cat "$scratch/page.err")"
  fi
  for expected in 'createtoken - register the pelk client application' 'EXIT STATUS' 'SSL_CERT_FILE' 'TZ'; do
    grep -qF -- "$expected" "$scratch/page.txt" || fail "the rendered page lacks '$expected'"
  done
fi

# gzip_is_plain FILE: a gzip member without the original name or a time
# stamp, so that the same text compresses to the same bytes on any day.
gzip_is_plain() {
  local header
  read -r -a header < <(od -An -tu1 -N8 "$1")
  ((header[0] == 31 && header[1] == 139)) || return 1
  ((!(header[3] & 8))) || return 1  # FNAME
  ((header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0))  # MTIME
}
[[ ! -f $page ]] || gzip_is_plain "$page" || fail "the manual page's gzip keeps a name or time stamp (gzip -n)"

# -- licence, copyright file, changelog ------------------------------------
grep -q 'Apache License' "$source_dir/LICENSE" 2>/dev/null &&
  grep -q 'Version 2.0, January 2004' "$source_dir/LICENSE" ||
  fail "$source_dir/LICENSE is missing or not the Apache License 2.0"

copyright=$docs/copyright
if [[ -f $copyright ]]; then
  [[ $(head -n1 "$copyright") == 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]] ||
    fail "the copyright file is not in the machine-readable format 1.0"
  licences=(Apache-2.0)
  # A C++ runtime linked in is part of the binary, and so is its licence.
  if [[ -f $binary ]] && ! readelf -d "$binary" | grep -q 'NEEDED.*\[libstdc++\.so'; then
    licences+=('GPL-3+ with GCC-exception-3.1 exception' BSL-1.0)
  fi
  for licence in "${licences[@]}"; do
    grep -qx "License: $licence" "$copyright" || fail "the copyright file has no licence paragraph for $licence"
  done
else
  fail "usr/share/doc/createtoken/copyright did not land"
fi

changelog=$docs/changelog.gz
if [[ -f $changelog ]]; then
  gzip -t "$changelog" || fail "the changelog is not valid gzip"
  gzip_is_plain "$changelog" || fail "the changelog's gzip keeps a name or time stamp (gzip -n)"
  newest=$(gzip -dc "$changelog" | head -n1)
  [[ $newest == "createtoken ($version) "* ]] || fail "the changelog's newest entry is not $version: '$newest'"
else
  fail "usr/share/doc/createtoken/changelog.gz did not land"
fi

# -- every date the package holds ------------------------------------------
epoch=${SOURCE_DATE_EPOCH:-}
if [[ -z $epoch ]] && command -v git >/dev/null && git -C "$source_dir" rev-parse HEAD >/dev/null 2>&1; then
  epoch=$(git -C "$source_dir" log -1 --format=%ct)
fi
if [[ -n $epoch ]]; then
  # The .deb's own members: an ar header is 60 bytes, its date the 12 after
  # the 16 of the name, its size the 10 from byte 48; members are padded to
  # an even length.
  offset=8
  size_of_deb=$(stat -c %s "$deb")
  while ((offset < size_of_deb)); do
    member=$(dd if="$deb" bs=1 skip="$offset" count=60 status=none | tr -d '\0')
    name=${member:0:16} stamp=${member:16:12} size=${member:48:10}
    name=${name%% *} stamp=${stamp%% *} size=${size%% *}
    [[ $stamp == "$epoch" ]] || fail "the .deb's member $name is dated $stamp, not $epoch"
    case $name in
      data.tar* | control.tar*)
        dd if="$deb" bs=1 skip=$((offset + 60)) count="$size" status=none >"$scratch/$name"
        while read -r when path; do
          [[ $when == "$epoch" ]] || fail "$name: $path is dated $when, not $epoch"
        done < <(TZ=UTC tar --list --verbose --full-time -f "$scratch/$name" |
          while read -r _ _ _ day time path; do echo "$(date -u -d "$day $time" +%s) $path"; done)
        ;;
    esac
    offset=$((offset + 60 + size + size % 2))
  done
else
  echo "no SOURCE_DATE_EPOCH and no git checkout: the package's dates are not checked"
fi

# own_objects_marked_for_ibt: every object the project compiled into the
# command carries the IBT and SHSTK property (it was built for both).
own_objects_marked_for_ibt() {
  local object found=0
  while IFS= read -r -d '' object; do
    found=1
    [[ $(readelf -n "$object") =~ x86\ feature:\ IBT,\ SHSTK ]] || { echo "  $object: no IBT mark" >&2; return 1; }
  done < <(find "$build_dir/createtoken" "$build_dir/registration" -name '*.o' -print0)
  ((found))
}

# -- what Debian asks of a release -------------------------------------------
if [[ $mode == release ]]; then
  # As root lintian says so on standard error; that line is no finding.
  lintian_output=$(lintian -I --pedantic "$deb" 2>&1 | grep -vx 'running with root privileges is not recommended!' || true)
  [[ -z $lintian_output ]] || fail "lintian -I --pedantic:"$'\n'"$lintian_output"

  if [[ -f $binary ]]; then
    crti=$(${CXX:-c++} -print-file-name=crti.o)
    report=$(hardening-check "$binary" 2>&1 || true)
    echo "$report"
    while IFS=: read -r property verdict; do
      [[ -n $verdict ]] || continue
      verdict=${verdict# }
      [[ $verdict == yes* ]] && continue
      # hardening-check recognises only the probing loop of a variable-sized
      # allocation, and nothing here allocates one: the probes of fixed
      # frames larger than a page show that the protection is compiled in
      # (an "or" of zero into the new top of the stack: orq up to GCC 14,
      # orb from GCC 16).
      if [[ $property == ' Stack clash protection' && $verdict == unknown* ]] &&
        objdump -d --no-show-raw-insn "$binary" | grep -A1 -E 'sub +\$0x1000,%rsp' | grep -qE 'or[bwlq]? +\$0x0,\(%rsp\)'; then
        echo "  (stack clash probes found in fixed frames)"
        continue
      fi
      # Indirect branch tracking is left unclaimed because the system's
      # start files lack it (see CMakeLists.txt): the project's own code
      # must still be built for it, and the binary must carry the shadow
      # stack mark.
      if [[ $property == ' Control flow integrity' && $verdict == no* ]] &&
        [[ $(readelf -n "$binary") =~ x86\ feature:\ [^$'\n']*SHSTK ]] &&
        [[ ! $(readelf -n "$crti" 2>/dev/null) =~ IBT ]] &&
        own_objects_marked_for_ibt; then
        echo "  (indirect branch tracking unclaimed: $crti has no IBT mark; the project's objects have it, the binary the shadow stack mark)"
        continue
      fi
      # hardening-check from Debian 13 on also asks for AArch64's branch
      # protection (BTI and PAC marks), which a binary for another machine
      # cannot carry; x86's counterpart, CET, is the line above.
      if [[ $property == ' Branch Protection' && $verdict == no* ]] &&
        ! readelf -h "$binary" | grep -Eq 'Machine:[[:space:]]+AArch64'; then
        echo "  (branch protection is AArch64's; this binary is for $(readelf -h "$binary" | sed -n 's/^ *Machine: *//p'))"
        continue
      fi
      fail "hardening-check:$property: $verdict"
    done < <(tail -n +2 <<<"$report")
    if readelf -S "$binary" | grep -qF '.comment'; then
      fail "the installed binary keeps a .comment section"
    fi
  fi
fi

finish
