#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Checks the C++ sources against .clang-format and .clang-tidy, every
# tracked file that can carry a comment for its copyright and licence lines
# (scripts/add-spdx.sh --check), and the tree against the REUSE rules
# (`reuse lint`, skipped with a message where reuse is not installed), and
# exits 1 on any finding. Changes no file.
#
#   scripts/lint.sh [-v] [BUILD_DIR]
#   scripts/lint.sh --self-test    (shows each check failing on a changed copy of the tree)
#
# -v shows the formatting differences in full. clang-tidy reads the compile
# database in BUILD_DIR; without one there (the default, build/lint, is made
# here) the project is configured into it with the lint preset (clang++,
# no tests), which needs no build. CLANG_FORMAT and CLANG_TIDY name other
# binaries.
#
# A tool that cannot do its check is no pass: lint exits 2 when a tool is
# missing, when clang-format or clang-tidy does not take the project's
# configuration (clang-tidy, given one it cannot parse, goes on with its
# defaults and says so on every file), when either cannot read a file, or
# when a tool ends otherwise than with a verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

verbose=0
if [[ "${1:-}" == "-v" ]]; then
  verbose=1
  shift
fi
format=${CLANG_FORMAT:-clang-format}
tidy=${CLANG_TIDY:-clang-tidy}

cannot() {  # what could not be checked, and why
  echo "lint: $*" >&2
  exit 2
}

self_test() {
  local failures=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/lint-self-test.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  # A fresh copy of the tracked files, in a repository of its own (lint
  # checks what git lists), with the changes of the work tree.
  tree() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree"
    git ls-files -z | xargs -0 cp --parents -t "$scratch/tree"
    git -C "$scratch/tree" init -q
    git -C "$scratch/tree" add -A
  }
  # name, expected status, then the texts the report must hold, each on a line
  expect() {
    local name=$1 expected=$2 texts=$3 output status=0 text
    output=$(cd "$scratch/tree" && bash scripts/lint.sh "$scratch/build" 2>&1) || status=$?
    if ((status != expected)); then
      echo "self-test: $name: expected status $expected, got $status:" >&2
      printf '  %s\n' "${output//$'\n'/$'\n'  }" >&2
      failures=$((failures + 1))
      return
    fi
    while IFS= read -r text; do
      [[ -z $text ]] && continue
      if ! grep -qF -- "$text" <<<"$output"; then
        echo "self-test: $name: the report does not say \"$text\":" >&2
        printf '  %s\n' "${output//$'\n'/$'\n'  }" >&2
        failures=$((failures + 1))
        return
      fi
    done <<<"$texts"
    echo "self-test: $name: fails as it should"
  }

  # Findings planted in a header of the core and one of the shell, each
  # reported as that header's: the header filter and the configuration
  # both reach them. A literal 0 for a pointer (modernize-use-nullptr) and
  # a function defined in a header without inline (misc-definitions-in-headers).
  tree
  cat >>"$scratch/tree/registration/core/text.h" <<'EOF'

namespace registration {
inline const char* lintSelfTestNull() { return 0; }
}  // namespace registration
EOF
  cat >>"$scratch/tree/registration/shell/transport_limits.h" <<'EOF'

namespace registration {
int lintSelfTestDefinition() { return 1; }
}  // namespace registration
EOF
  # The compile database is made once, for this copy's paths; the cases
  # below change no file it names.
  rm -rf "$scratch/build"
  expect "findings planted in a core and a shell header" 1 \
    "registration/core/text.h:"$'\n'"[modernize-use-nullptr"$'\n'"registration/shell/transport_limits.h:"$'\n'"[misc-definitions-in-headers"

  tree
  printf 'NoSuchStyleOption: true\n' >>"$scratch/tree/.clang-format"
  expect "a .clang-format that clang-format cannot read" 2 "clang-format does not take .clang-format"

  tree
  printf 'CheckOptions: {\n' >>"$scratch/tree/.clang-tidy"
  expect "a .clang-tidy that clang-tidy cannot read" 2 "clang-tidy does not take .clang-tidy"

  tree
  printf '\n#define LINT_SELF_TEST 1\n' >"$scratch/tree/registration/core/lint_self_test.h"
  git -C "$scratch/tree" add registration/core/lint_self_test.h
  chmod 000 "$scratch/tree/registration/core/lint_self_test.h"
  if [[ -r $scratch/tree/registration/core/lint_self_test.h ]]; then
    # root reads every file
    echo "self-test: a file that clang-format cannot read: skipped, as $(id -un) reads a file of mode 000"
  else
    expect "a file that clang-format cannot read" 2 "clang-format cannot read registration/core/lint_self_test.h"
  fi

  if command -v reuse >/dev/null; then
    tree
    printf '\n' >"$scratch/tree/registration/core/lint_self_test.h"
    git -C "$scratch/tree" add registration/core/lint_self_test.h
    expect "a file without its copyright and licence lines" 1 "reuse lint fails"
  else
    echo "self-test: the REUSE case: skipped, reuse is not installed"
  fi

  ((failures == 0)) && echo "self-test: passed"
  ((failures == 0))
}

if [[ "${1:-}" == "--self-test" ]]; then
  self_test
  exit
fi
build=${1:-build/lint}
for tool in "$format" "$tidy" git cmake; do
  command -v "$tool" >/dev/null || cannot "$tool is not installed (scripts/install-deps.sh --tests)"
done

mapfile -t sources < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
mapfile -t tidy_sources < <(git ls-files -- 'registration/*.cpp' 'createtoken/*.cpp')
((${#sources[@]} && ${#tidy_sources[@]})) || cannot "git lists no C++ file to check here"

# -- formatting: every C++ file under version control ----------------------
# clang-format is given the project's file by name: looking for one, it
# would fall back to a style of its own where it finds none. What it
# writes is compared with the file; any other ending is no verdict.
[[ -f .clang-format ]] || cannot ".clang-format is missing"
formatted=$(mktemp)
trap 'rm -f "$formatted"' EXIT
if ! "$format" --style="file:$root/.clang-format" "${sources[0]}" >"$formatted" 2>&1; then
  cannot "clang-format does not take .clang-format: $(head -n 3 "$formatted")"
fi
format_findings=0
for file in "${sources[@]}"; do
  [[ -e "$file" ]] || continue  # deleted in the work tree, not yet committed
  [[ -r "$file" ]] || cannot "clang-format cannot read $file"
  "$format" --style="file:$root/.clang-format" "$file" >"$formatted" 2>&1 ||
    cannot "clang-format cannot check $file: $(head -n 3 "$formatted")"
  if ! cmp -s "$file" "$formatted"; then
    changed=$(diff "$file" "$formatted" | grep -c '^>' || true)
    echo "format: $file: $changed line(s) would change ($format -i $file)"
    if ((verbose)); then
      diff -u "$file" "$formatted" || true
    fi
    format_findings=$((format_findings + 1))
  fi
done

# -- licence: the copyright and licence lines atop every file ---------------
spdx_findings=0
if ! spdx_report=$(scripts/add-spdx.sh --check); then
  echo "$spdx_report"
  spdx_findings=$(grep -c '^  ' <<<"$spdx_report" || true)
  ((spdx_findings)) || cannot "scripts/add-spdx.sh --check failed and named no file: $spdx_report"
fi
# reuse lint ends with 1 when the tree does not comply (a file it cannot
# read among the reasons) and says why; any other failure is no verdict.
reuse_findings=0
if command -v reuse >/dev/null; then
  reuse_status=0
  reuse_report=$(reuse lint 2>&1) || reuse_status=$?
  case $reuse_status in
    0) ;;
    1)
      echo "$reuse_report"
      reuse_findings=1
      ;;
    *) cannot "reuse lint ended with status $reuse_status: $(head -n 5 <<<"$reuse_report")" ;;
  esac
else
  echo "lint: reuse is not installed, the REUSE check is skipped (scripts/install-deps.sh --tests)"
fi

# -- clang-tidy: the library and the command ---------------------------------
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake --preset lint -B "$build" >/dev/null
fi
# clang-tidy must take .clang-tidy without a word, and the checks it names
# one by one must be the ones enabled: a clang-tidy that cannot parse the
# file says so and goes on with its own defaults, or a parent directory's.
mapfile -t named < <(sed -n '/^Checks:/,/^[A-Za-z]/p' .clang-tidy | grep -oE '^ +[a-z][a-z0-9.-]*[a-z0-9],?$' |
  tr -d ' ,')
((${#named[@]})) || cannot ".clang-tidy names no check on its own"
said=$(mktemp)
trap 'rm -f "$formatted" "$said"' EXIT
enabled=$("$tidy" -p "$build" --list-checks "${tidy_sources[0]}" 2>"$said") ||
  cannot "clang-tidy cannot list its checks: $(head -n 3 "$said")"
[[ ! -s $said ]] || cannot "clang-tidy does not take .clang-tidy: $(head -n 3 "$said")"
for check in "${named[@]}"; do
  grep -qx " *$check" <<<"$enabled" || cannot "clang-tidy does not take .clang-tidy: $check is not enabled"
done
reports=$(mktemp -d)
trap 'rm -f "$formatted" "$said"; rm -rf "$reports"' EXIT
# One clang-tidy per file, in parallel; each report and status is kept apart
# so that the findings of two files do not interleave. The extra arguments
# let a database made by g++ serve too: clang 14 spells C++23 "c++2b"
# (later ones take that spelling as well), and knows not every g++ warning
# option.
export tidy build reports
printf '%s\n' "${tidy_sources[@]}" | xargs -P "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" -I{} bash -c '
  name=$(tr / _ <<<"$1")
  status=0
  "$tidy" -p "$build" --quiet --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option "$1" \
    >"$reports/$name.txt" 2>&1 || status=$?
  echo "$status" >"$reports/$name.status"
' lint {}
tidy_findings=0
for file in "${tidy_sources[@]}"; do
  name=$(tr / _ <<<"$file")
  [[ -f "$reports/$name.status" ]] || cannot "clang-tidy did not run on $file"
  status=$(<"$reports/$name.status")
  # The warnings themselves; clang-tidy's "N warnings generated" lines are noise.
  report=$(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$reports/$name.txt" || true)
  case $status in
    0) [[ -z $report ]] || cannot "clang-tidy passed $file yet said: $(head -n 5 <<<"$report")" ;;
    # Every finding is an error (WarningsAsErrors); so is a file that does
    # not compile, which is the lint's to fail too.
    1)
      [[ -n $report ]] || cannot "clang-tidy failed on $file and said nothing"
      echo "tidy: $file:"
      echo "$report"
      tidy_findings=$((tidy_findings + 1))
      ;;
    *) cannot "clang-tidy ended with status $status on $file: $(head -n 5 <<<"$report")" ;;
  esac
done

echo "lint: ${#sources[@]} file(s) format-checked, ${#tidy_sources[@]} tidy-checked;" \
  "$format_findings need formatting, $tidy_findings have clang-tidy findings," \
  "$spdx_findings lack the copyright and licence lines, reuse lint $( ((reuse_findings)) && echo fails || echo passes)"
((format_findings == 0 && tidy_findings == 0 && spdx_findings == 0 && reuse_findings == 0)) || exit 1
