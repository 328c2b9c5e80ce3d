#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, ASan + UBSan)
# and runs them all at once, each for a bounded time on a scratch copy of its
# seed corpus, so that nothing new is written into the repository. Prints per
# target the executions and the findings (crash, leak, timeout and
# out-of-memory inputs), then a summary table; exits 1 when anything was
# found. A target stops at its first finding, which is kept under
# build/fuzz/findings/.
#
#   scripts/fuzz.sh [--figures] [SECONDS-PER-TARGET] [TARGET...]    (default: 30, all)
#
# --figures (every target) also writes the summary, with the date, the
# commit and the machine, into the fuzz figures of docs/robustness.md.
# A finding replays with: build/fuzz/fuzz/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/figures.sh
source scripts/lib/probe.sh

figures_option "$@"
set -- "${args[@]}"
seconds=${1:-30}
[[ $# -gt 0 ]] && shift
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [--figures] [SECONDS-PER-TARGET] [TARGET...]" >&2
  exit 2
fi
# The targets and the longest input worth trying for each, from their list.
all_targets=()
declare -A max_len=()
while read -r name length; do
  all_targets+=("$name")
  max_len[$name]=$length
done < <(grep -E '^[a-z_]+ [0-9]+$' fuzz/targets.txt)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

for t in "${targets[@]}"; do
  [[ -n "${max_len[$t]:-}" ]] || { echo "unknown target: $t (known: ${all_targets[*]})" >&2; exit 2; }
done
if [[ $figures == yes && "${targets[*]}" != "${all_targets[*]}" ]]; then
  echo "fuzz: --figures runs every target of fuzz/targets.txt, in its order" >&2
  exit 2
fi

scripts/install-deps.sh --tests
# libFuzzer comes with clang's runtimes, which not every architecture has,
# and needs AddressSanitizer's, which qemu's user-mode emulation may not run
# (LeakSanitizer needs ptrace; some shadow memory does not fit, or costs
# the host more than it has).
probe=$(mktemp -d)
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe/probe" 2>"$probe/reason"; then
  echo "fuzz: skipped: clang cannot build a libFuzzer target here ($(grep -m1 -i error "$probe/reason" || head -n1 "$probe/reason"))"
  rm -rf "$probe"
  exit 0
fi
status=0
probe_run 1024 60 "$probe/probe" -runs=1 >/dev/null 2>"$probe/reason" || status=$?
if ((status != 0)); then
  echo "fuzz: skipped: a libFuzzer target cannot run here ($(probe_reason "$status" "$probe/reason" 'ERROR|HINT'))"
  rm -rf "$probe"
  exit 0
fi
rm -rf "$probe"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings_dir=build/fuzz/findings

echo "== fuzzing ${targets[*]} for ${seconds} s each"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  dict=()
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  build/fuzz/fuzz/"$t" "$work/$t/corpus" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/$t/findings/" -print_final_stats=1 >"$work/$t/log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true  # a finding ends a target with a non-zero status; counted below
done

found_total=0
rows=()
markdown=()
for t in "${targets[@]}"; do
  log="$work/$t/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  corpus=$(find "$work/$t/corpus" -type f | wc -l)
  mapfile -t found < <(find "$work/$t/findings" -type f -printf '%f\n' | sort)
  # A target that died without its final statistics found something too.
  if [[ -z "$execs" && ${#found[@]} -eq 0 ]]; then
    found=("no final statistics: see the log below")
  fi
  echo
  echo "== $t: ${execs:-?} executions (${rate:-?}/s), ${edges:-?} edges covered, corpus ${corpus} inputs," \
    "peak RSS ${rss:-?} MB, ${#found[@]} findings"
  if ((${#found[@]})); then
    found_total=$((found_total + ${#found[@]}))
    mkdir -p "$findings_dir/$t"
    cp "$work/$t/findings/"* "$findings_dir/$t/" 2>/dev/null || true
    printf '   %s\n' "${found[@]}"
    echo "   kept in $findings_dir/$t/; the report:"
    sed -n '/property does not hold\|ERROR: \|runtime error/,$p' "$log" |
      grep -v -E 'in fuzzer::|__sanitizer_print_stack_trace|libc\.so|^(stat::|Base64|MS: |0x)' | head -n 24 |
      sed 's/^/   | /'
  fi
  rows+=("$(printf '%-24s %12s %8s %6s %7s %7s %9s' "$t" "${execs:-?}" "${rate:-?}" "${edges:-?}" "$corpus" \
    "${rss:-?}" "${#found[@]}")")
  markdown+=("| \`$t\` | $(thousands "${execs:-?}") | $(thousands "${rate:-?}") | $(thousands "${edges:-?}") |\
 $(thousands "$corpus") | ${rss:-?} | ${#found[@]} |")
done

echo
echo "== summary (${seconds} s per target)"
printf '%-24s %12s %8s %6s %7s %7s %9s\n' target executions exec/s edges corpus rss-MB findings
printf '%s\n' "${rows[@]}"
if [[ $figures == yes ]]; then
  block=$(mktemp)
  {
    echo
    {
      figures_stamp "scripts/fuzz.sh --figures"
      echo "each target for ${seconds} s, all ${#targets[@]} at once, on $(figures_machine);"
      echo "$(clang++ --version | head -n1) at RelWithDebInfo, with the dictionaries:"
    } | fmt -w 76
    echo
    echo "| Target | Executions | Per second | Edges | Corpus at the end | Peak RSS MB | Findings |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${markdown[@]}"
    echo
  } >"$block"
  write_figures docs/robustness.md "scripts/fuzz.sh --figures" "$block"
  rm -f "$block"
  echo "fuzz: the figures are in docs/robustness.md"
fi
if ((found_total)); then
  echo "$found_total finding(s); replay one with: build/fuzz/fuzz/<target> $findings_dir/<target>/<file>"
  exit 1
fi
