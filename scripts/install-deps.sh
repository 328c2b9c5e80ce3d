#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Installs, from Debian's packages, whatever the build and the tests need
# and the machine lacks. Does nothing (and asks no registry) when all is there.
# Names only packages that Debian 12, 13 and unstable all have; the one
# library that Debian ships only under a versioned name on some releases,
# Boost.JSON, is chosen from what the release offers.
set -euo pipefail

optional=()
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev
          libgtest-dev libgmock-dev openssl ca-certificates iproute2 util-linux)
if [[ "${1:-}" == "--tests" ]]; then
  # reuse: scripts/lint.sh's check of the copyright and licence lines.
  # man-db and devscripts: the package tests' man --warnings and
  # hardening-check (scripts/build-package.sh installs what it needs
  # itself); clang and libclang-rt-dev: the fuzz build; clang-format and
  # clang-tidy: scripts/lint.sh; git: the files lint checks, and the clones
  # of the reproducibility check. strace: the end-to-end tests that count
  # the command's writes, and the robustness suite's check of the files it
  # opens.
  packages+=(valgrind clang man-db devscripts
             clang-format clang-tidy git strace reuse)
  # libFuzzer and the sanitizer runtimes for clang, which Debian does not
  # build for every architecture (not for armhf, say): taken where the
  # release has them, else scripts/fuzz.sh says it skips.
  optional+=(libclang-rt-dev)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # bench/run.sh: the measuring script, the curl command line it is held
  # against, and callgrind for the instruction counts.
  packages+=(python3 curl valgrind)
fi

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]
}

# Whether apt knows a version of the package it could install; asks no
# registry, reading the lists of the last update.
installable() {
  [[ -n $(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -vx '(none)') ]]
}
lists_read() {
  compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# An optional package is sought where the lists offer it, or where there
# are no lists yet; one they lack is not asked for again.
for p in "${optional[@]}"; do
  if ! installed "$p" && { installable "$p" || ! lists_read; }; then
    missing+=("$p")
  fi
done
# Any installed Boost.JSON development package will do.
boost_json_installed=no
while read -r name status; do
  if [[ $name =~ ^libboost-json(1\.[0-9]+)?-dev$ && $status == "install ok installed" ]]; then
    boost_json_installed=yes
  fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' 'libboost-json*-dev' 2>/dev/null || true)
# The stand-in server needs Node.js; any installed build of it will do.
if [[ "${1:-}" == "--tests" || "${1:-}" == "--bench" ]] && ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
fi

if ((${#missing[@]})) || [[ $boost_json_installed == no ]]; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  if [[ $boost_json_installed == no ]]; then
    # The unversioned package where the release has one (Debian 13 on),
    # else the newest versioned one (Debian 12 has only libboost-json1.81-dev).
    if [[ -n $(apt-cache show --no-all-versions libboost-json-dev 2>/dev/null) ]]; then
      missing+=(libboost-json-dev)
    else
      newest=$(apt-cache pkgnames libboost-json1. | grep -E '^libboost-json1\.[0-9]+-dev$' | sort -V | tail -n1 || true)
      [[ -n $newest ]] || { echo "install-deps: this release has no Boost.JSON development package" >&2; exit 1; }
      missing+=("$newest")
    fi
  fi
  wanted=()
  for p in "${missing[@]}"; do
    if [[ " ${optional[*]} " == *" $p "* ]] && ! installable "$p"; then
      echo "install-deps: $p is not in this release for $(dpkg --print-architecture); going on without it" >&2
    else
      wanted+=("$p")
    fi
  done
  if ((${#wanted[@]})); then
    echo "installing: ${wanted[*]}" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
  fi
fi
