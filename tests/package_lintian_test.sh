#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The lintian check of tests/package_test.sh against a stand-in lintian that
# prints a given report: which reports pass and which fail.
set -euo pipefail
check=$(dirname "$0")/package_test.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/createtoken-lintian-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
printf '#!/bin/sh\nprintf "%%s" "$LINTIAN_REPORT"\n' >"$scratch/lintian"
chmod +x "$scratch/lintian"
: >"$scratch/createtoken_0.1.0-1_amd64.changes"

failures=0
# case NAME EXPECTED_STATUS REPORT
# The release each case's lintian runs on.
printf 'VERSION_ID="12"\n' >"$scratch/12"
printf 'VERSION_ID="13"\n' >"$scratch/13"
printf 'PRETTY_NAME="Debian GNU/Linux forky/sid"\n' >"$scratch/unstable"
release=13
case_() {
  local status=0
  LINTIAN_REPORT=$3 PACKAGE_TEST_OS_RELEASE=$scratch/$release PATH="$scratch:$PATH" \
    bash "$check" lintian "$scratch/createtoken_0.1.0-1_amd64.changes" >"$scratch/out" 2>&1 || status=$?
  if [[ $status != "$2" ]]; then
    echo "FAIL: $1 (on $release): status $status, not $2"$'\n'"$(cat "$scratch/out")" >&2
    failures=$((failures + 1))
  fi
}
first='W: createtoken: initial-upload-closes-no-bugs [usr/share/doc/createtoken/changelog.Debian.gz:1]'
case_ "nothing at all" 0 ""
case_ "a first upload only" 0 "$first"
policy12='W: createtoken source: newer-standards-version 4.7.2 (current is 4.6.2)'
unstable='P: createtoken source: redundant-rules-requires-root-no-field [debian/control:7]'$'\n''I: createtoken source: out-of-date-standards-version 4.7.2 (released 2025-02-27) (current is 4.7.4)'
for release in 12 13 unstable; do
  case_ "Debian 12's Policy version" "$([[ $release == 12 ]] && echo 0 || echo 1)" "$first"$'\n'"$policy12"
  case_ "unstable's own opinions" "$([[ $release == unstable ]] && echo 0 || echo 1)" "$first"$'\n'"$unstable"
done
release=13
case_ "a warning" 1 "$first"$'\n''W: createtoken source: no-debian-changes'
case_ "an error" 1 'E: createtoken: binary-without-manpage [usr/bin/createtoken]'
case_ "a pedantic finding" 1 'P: createtoken source: silent-on-rules-requiring-root'
case_ "the root warning is no finding" 0 'running with root privileges is not recommended!'
case_ "a tag that begins like an accepted one" 1 'W: createtoken source: newer-standards-version-typo'
if ((failures)); then
  exit 1
fi
echo "lintian check: every case as expected"
