#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, from Debian's packages, whatever the build and the tests need
# and the machine lacks. Does nothing (and asks no registry) when all is there.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libboost-json1.81-dev libssl-dev
          libgtest-dev libgmock-dev openssl ca-certificates iproute2 util-linux)
if [[ "${1:-}" == "--tests" ]]; then
  # dpkg-dev, file and man-db: the package test (dpkg-shlibdeps, man -l);
  # lintian and devscripts (hardening-check) hold the package to Debian's
  # checks; clang-format-14 and clang-tidy-14: scripts/lint.sh; git: the
  # files lint checks, and the clones of the reproducibility check.
  # strace: the end-to-end tests that count the command's writes, and the
  # robustness suite's check of the files it opens.
  packages+=(valgrind clang-14 libclang-rt-14-dev dpkg-dev file man-db lintian devscripts
             clang-format-14 clang-tidy-14 git strace)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # bench/run.sh: the measuring script, the curl command line it is held
  # against, and callgrind for the instruction counts.
  packages+=(python3 curl valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# The stand-in server needs Node.js; any installed build of it will do.
if [[ "${1:-}" == "--tests" || "${1:-}" == "--bench" ]] && ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
