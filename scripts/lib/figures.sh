# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the scripts that write figures into docs/: each figure table
# lives in a block that only its writer rewrites, between
#
#   <!-- figures written by WRITER; rewritten on every run -->
#   <!-- end of figures -->
#
# and opens with a stamp that says when, at which commit and on what
# machine it was measured. scripts/check-docs.sh holds every figure table
# to such a block.

# Takes a writer's arguments: figures=yes when the first is --figures,
# else no; the arguments after it are left in the array args, for
# `set -- "${args[@]}"`.
# shellcheck disable=SC2034  # both are the caller's
figures_option() {  # argument...
  figures=no
  args=("$@")
  if [[ ${1:-} == --figures ]]; then
    figures=yes
    args=("${@:2}")
  fi
}

# The first line of a block's stamp: "Written by `WRITER` on DATE at commit
# HASH" (and whether the tree had changes beside it).
figures_stamp() {  # writer
  local commit
  if commit=$(git rev-parse --short=12 HEAD 2>/dev/null); then
    commit="commit $commit"
    [[ -z $(git status --porcelain --untracked-files=no 2>/dev/null) ]] || commit+=" with uncommitted changes"
  else
    commit="an unknown commit (no git checkout)"
  fi
  echo "Written by \`$1\` on $(date -u '+%Y-%m-%d %H:%M UTC') at $commit,"
}

# The machine in a few words: cores, CPU model, Debian release, and the
# load average when the figures are written (the machine may be shared).
figures_machine() {
  local cpu release
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
  release=$(cat /etc/debian_version 2>/dev/null || echo "unknown")
  echo "$(nproc) × ${cpu:-unknown CPU}, Debian $release, load average $(cut -d' ' -f1 /proc/loadavg)"
}

# 12345678 as 12,345,678, as the docs write figures; the other words of
# the text as they are.
thousands() {  # text
  sed -E ':a; s/(^|[^0-9,.-])([0-9]+)([0-9]{3})([^0-9-]|$)/\1\2,\3\4/; ta' <<<"$1"
}

# Replaces the block of DOC that WRITER owns with the lines of FILE (the
# markers are kept). Fails when DOC holds no such block.
write_figures() {  # doc writer file
  local doc=$1 writer=$2 file=$3 begin="<!-- figures written by $2; rewritten on every run -->"
  grep -qxF "$begin" "$doc" || { echo "$writer: $doc has no block \"$begin\"" >&2; return 1; }
  awk -v begin="$begin" -v file="$file" '
    $0 == begin { print; while ((getline line < file) > 0) print line; skipping = 1; next }
    skipping && $0 == "<!-- end of figures -->" { skipping = 0 }
    !skipping { print }
  ' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
}
