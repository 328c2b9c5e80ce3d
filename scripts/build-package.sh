#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian source package of the current commit as Debian's build
# daemons would, and checks it: from the `git archive` tarball, as an
# unprivileged user, with no network but loopback and PATH=/usr/bin:/bin,
# `dpkg-buildpackage -us -uc` once for each DEB_BUILD_OPTIONS given
# ("default" leaves it unset: the tests run in dh_auto_test). Each build's
# log must satisfy blhc and its source and binary .changes lintian
# -I --pedantic (tests/package_test.sh lintian); the package of the last
# build is installed and its autopkgtest run (autopkgtest ... -- null).
#
#   scripts/build-package.sh [OPTIONS...]
#       OPTIONS: values of DEB_BUILD_OPTIONS, one build each (default:
#       "nocheck", "default" and "parallel=N", N from
#       CMAKE_BUILD_PARALLEL_LEVEL, else the cores)
#
# As root on a Debian machine that can be changed at will, such as a fresh
# root of scripts/test-in-release.sh:
#
#   scripts/test-in-release.sh trixie scripts/build-package.sh
#
# It installs what it needs with apt-get; a nocheck build runs first, with
# only the build dependencies that the nocheck profile leaves (no
# GoogleTest, no Node.js), and must compile no test object. The build user
# is "builder" (made if missing); everything is made under
# $BUILD_PACKAGE_DIR (default /var/tmp/createtoken-package), emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

variants=("$@")
((${#variants[@]})) || variants=(nocheck default "parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}")
[[ $(id -u) -eq 0 ]] || { echo "build-package: must run as root (apt-get, the build user, the network namespace)" >&2; exit 2; }

export DEBIAN_FRONTEND=noninteractive
apt_install() {
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
echo "== apt-get update"
apt-get update -qq
# What makes and checks the package, outside its build dependencies.
apt_install build-essential dpkg-dev fakeroot git iproute2 util-linux

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
name=$(dpkg-parsechangelog -l debian/changelog -S Source)
work=${BUILD_PACKAGE_DIR:-/var/tmp/createtoken-package}
rm -rf "$work"
mkdir -p "$work"
git -C "$source_dir" archive --format=tar --prefix="$name-$upstream/" HEAD | gzip -n -9 >"$work/${name}_$upstream.orig.tar.gz"
echo "== $name $version from commit $(git -C "$source_dir" rev-parse HEAD)"

id builder >/dev/null 2>&1 || useradd --create-home --shell /bin/bash builder
chown -R builder: "$work"

# as_builder_offline COMMAND...: COMMAND as the build user, in a network
# namespace of its own with only loopback up, with a clean environment.
as_builder_offline() {
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    setpriv --reuid=builder --regid=builder --init-groups \
    env -i PATH=/usr/bin:/bin HOME="$(getent passwd builder | cut -d: -f6)" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    ${DEB_BUILD_OPTIONS:+DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} ${DEB_BUILD_PROFILES:+DEB_BUILD_PROFILES="$DEB_BUILD_PROFILES"} "$@"
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
summary=()

build_dependencies() {  # [apt-get options...]
  # apt-get build-dep reads debian/control of an unpacked tree.
  apt-get build-dep -y -qq "$@" "$work/check-control" >/dev/null
}
mkdir -p "$work/check-control"
cp -r debian "$work/check-control/"
if [[ " ${variants[*]} " == *" nocheck "* ]]; then
  echo "== build dependencies for the nocheck profile"
  build_dependencies -P nocheck
fi

lintian_installed=no
for variant in "${variants[@]}"; do
  options=$variant
  [[ $options == default ]] && options=""
  if [[ $options != nocheck ]]; then
    echo "== all build dependencies"
    build_dependencies
  else
    for test_only in libgtest-dev libgmock-dev nodejs strace; do
      if [[ $(dpkg-query -W -f='${Status}' "$test_only" 2>/dev/null || true) == "install ok installed" ]]; then
        fail "nocheck: $test_only is installed before the nocheck build"
      fi
    done
  fi
  dir=$work/$variant
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$work/${name}_$upstream.orig.tar.gz" "$dir/"
  tar -xzf "$dir/${name}_$upstream.orig.tar.gz" -C "$dir"
  # The packaging, which the upstream tarball leaves out (.gitattributes),
  # from the same commit.
  GIT_INDEX_FILE=$work/debian.index git -C "$source_dir" read-tree HEAD
  git -C "$source_dir" ls-tree -r -z --name-only HEAD debian |
    GIT_INDEX_FILE=$work/debian.index git -C "$source_dir" checkout-index -z --stdin --prefix="$dir/$name-$upstream/"
  chown -R builder: "$dir"
  log=$dir/build.log
  echo "== dpkg-buildpackage -us -uc, DEB_BUILD_OPTIONS=${options:-(unset)}"
  started=$(date +%s)
  status=0
  # The nocheck option comes with the nocheck build profile, which leaves
  # out the test-only build dependencies.
  profiles=""
  [[ " $options " == *" nocheck "* ]] && profiles=nocheck
  (cd "$dir/$name-$upstream" && DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES=$profiles as_builder_offline dpkg-buildpackage -us -uc) \
    >"$log" 2>&1 || status=$?
  took=$(($(date +%s) - started))
  if ((status)); then
    # What failed, each failure with the lines that say why, then how the
    # build ended.
    grep -E -A 8 ': Failure$' "$log" | head -n 200 >&2 || true
    grep -E '\[  FAILED  \]|\*\*\*(Failed|Timeout)' "$log" | head -n 40 >&2 || true
    tail -n 40 "$log" >&2
    fail "dpkg-buildpackage with DEB_BUILD_OPTIONS=${options:-(unset)} ended with status $status after $took s"
    continue
  fi
  tests="no tests"
  if grep -qE 'tests passed, [0-9]+ tests failed out of' "$log"; then
    tests=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n1)
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
    tests+="; $skipped skipped"
    grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true
    grep -E '(^|[^A-Z])SKIP(PED)?\b|\[  SKIPPED \]' "$log" | sort | uniq -c || true
  fi
  if [[ $options == nocheck ]]; then
    objects=$(grep -cE 'tests/CMakeFiles/|fuzz/CMakeFiles/' "$log" || true)
    ((objects == 0)) || fail "nocheck: $objects lines of the build log compile or link tests"
    [[ $tests == "no tests" ]] || fail "nocheck: tests ran: $tests"
  fi
  summary+=("DEB_BUILD_OPTIONS=${options:-(unset)}: built in $took s; $tests")
  echo "${summary[-1]}"

  if [[ $lintian_installed == no ]]; then
    echo "== installing blhc and lintian"
    apt_install blhc lintian
    lintian_installed=yes
  fi
  echo "== blhc"
  # hardening=+all: bindnow too, which blhc does not check by default; PIE
  # is the compiler's own default. CMake's progress lines are not compile
  # commands: in a parallel make they come apart from the commands (which
  # the verbose build prints, and blhc checks), and blhc would take them
  # for a build that hides its flags.
  if ! blhc --bindnow --line-numbers --ignore-line '\[ *[0-9]+%\] Building (C|CXX) object .*' \
      "$log" >"$dir/blhc.txt" 2>&1; then
    cat "$dir/blhc.txt"
    # The lines of the log that blhc names, with the two before each.
    for line in $(sed -n 's/^\([0-9][0-9]*\):.*/\1/p' "$dir/blhc.txt" | head -n 5); do
      echo "-- build log, lines $((line > 2 ? line - 2 : 1))-$line:"
      sed -n "$((line > 2 ? line - 2 : 1)),${line}p" "$log" | cut -c1-400
    done
    fail "blhc finds fault with the build log of DEB_BUILD_OPTIONS=${options:-(unset)}"
  fi
  echo "== lintian"
  shopt -s nullglob
  changes=("$dir"/*.changes)
  shopt -u nullglob
  ((${#changes[@]})) || fail "no .changes from DEB_BUILD_OPTIONS=${options:-(unset)}"
  # lintian runs as the build user: as root it says so, and its checks of
  # the files need no privilege.
  ((${#changes[@]} == 0)) ||
    setpriv --reuid=builder --regid=builder --init-groups env HOME="$(getent passwd builder | cut -d: -f6)" \
      bash tests/package_test.sh lintian "${changes[@]}" ||
    fail "lintian -I --pedantic finds fault with DEB_BUILD_OPTIONS=${options:-(unset)}"
  last_dir=$dir
done

if [[ -n ${last_dir:-} ]]; then
  echo "== install and autopkgtest"
  shopt -s nullglob
  debs=("$last_dir"/*.deb)
  shopt -u nullglob
  apt_install autopkgtest devscripts "${debs[@]}" || fail "the package does not install"
  hardening-check /usr/bin/createtoken || true
  dsc=("$last_dir"/*.dsc)
  started=$(date +%s)
  if autopkgtest "${dsc[0]}" "${debs[@]}" -- null; then
    summary+=("autopkgtest: passed in $(($(date +%s) - started)) s")
  else
    fail "autopkgtest failed"
  fi
fi

echo "== summary ($(. /etc/os-release && echo "$PRETTY_NAME"), $(dpkg --print-architecture))"
printf '%s\n' "${summary[@]}"
if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package: built, checked and tested"
