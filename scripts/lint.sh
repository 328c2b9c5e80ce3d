#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Checks the C++ sources against .clang-format and .clang-tidy, every
# tracked file that can carry a comment for its copyright and licence lines
# (scripts/add-spdx.sh --check), and the tree against the REUSE rules
# (`reuse lint`, skipped with a message where reuse is not installed), and
# exits non-zero on any finding. Changes no file.
#
#   scripts/lint.sh [-v] [BUILD_DIR]
#
# -v shows the formatting differences in full. clang-tidy reads the compile
# database in BUILD_DIR; without one there (the default, build/lint, is made
# here) the project is configured into it with the lint preset (clang++,
# no tests), which needs no build. CLANG_FORMAT and CLANG_TIDY name other
# binaries.
set -euo pipefail
cd "$(dirname "$0")/.."

verbose=0
if [[ "${1:-}" == "-v" ]]; then
  verbose=1
  shift
fi
build=${1:-build/lint}
format=${CLANG_FORMAT:-clang-format}
tidy=${CLANG_TIDY:-clang-tidy}
for tool in "$format" "$tidy" git cmake; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is not installed (scripts/install-deps.sh --tests)" >&2; exit 2; }
done

# -- formatting: every C++ file under version control ----------------------
mapfile -t sources < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
format_findings=0
for file in "${sources[@]}"; do
  [[ -f "$file" ]] || continue  # deleted in the work tree, not yet committed
  if ! "$format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    changed=$("$format" "$file" | diff "$file" - | grep -c '^>' || true)
    echo "format: $file: $changed line(s) would change ($format -i $file)"
    if ((verbose)); then
      "$format" "$file" | diff -u "$file" - || true
    fi
    format_findings=$((format_findings + 1))
  fi
done

# -- licence: the copyright and licence lines atop every file ---------------
spdx_findings=0
if ! spdx_report=$(scripts/add-spdx.sh --check); then
  echo "$spdx_report"
  spdx_findings=$(grep -c '^  ' <<<"$spdx_report" || true)
fi
reuse_findings=0
if command -v reuse >/dev/null; then
  if ! reuse_report=$(reuse lint 2>&1); then
    echo "$reuse_report"
    reuse_findings=1
  fi
else
  echo "lint: reuse is not installed, the REUSE check is skipped (scripts/install-deps.sh --tests)"
fi

# -- clang-tidy: the library and the command ---------------------------------
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake --preset lint -B "$build" >/dev/null
fi
mapfile -t tidy_sources < <(git ls-files -- 'registration/*.cpp' 'createtoken/*.cpp')
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# One clang-tidy per file, in parallel; each report is kept apart so that
# the findings of two files do not interleave. The extra arguments let a
# database made by g++ serve too: clang 14 spells C++23 "c++2b" (later
# ones take that spelling as well), and knows not every g++ warning option.
export tidy build reports
printf '%s\n' "${tidy_sources[@]}" | xargs -P "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" -I{} bash -c '
  out="$reports/$(tr / _ <<<"$1").txt"
  "$tidy" -p "$build" --quiet --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option "$1" >"$out" 2>&1 || echo "$1" >>"$reports/failed"
' lint {}
tidy_findings=0
if [[ -f "$reports/failed" ]]; then
  while read -r file; do
    echo "tidy: $file:"
    # The warnings themselves; clang-tidy's "N warnings generated" lines are noise.
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$reports/$(tr / _ <<<"$file").txt" || true
    tidy_findings=$((tidy_findings + 1))
  done < <(sort "$reports/failed")
fi

echo "lint: ${#sources[@]} file(s) format-checked, ${#tidy_sources[@]} tidy-checked;" \
  "$format_findings need formatting, $tidy_findings have clang-tidy findings," \
  "$spdx_findings lack the copyright and licence lines, reuse lint $( ((reuse_findings)) && echo fails || echo passes)"
((format_findings == 0 && tidy_findings == 0 && spdx_findings == 0 && reuse_findings == 0))
