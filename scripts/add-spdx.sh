#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Puts the project's two REUSE header lines, the copyright line and then the
# licence line, each commented as the file's language comments, at the top
# of every tracked file that can carry a comment (after a "#!" line), and
# leaves every other file as it is: running it twice changes nothing the
# second time. A header line found elsewhere among a file's first lines is
# moved into place, not repeated.
#
#   scripts/add-spdx.sh           add the lines where they are missing
#   scripts/add-spdx.sh --check   change nothing; list the files whose top
#                                 lines are not the header, exit 1 if any
#
# Files with a comment syntax: C and C++ (also the configured headers,
# *.h.in), JavaScript, shell, Python, CMake (also *.cmake.in), the fuzz
# dictionaries and target list, the tools' dot files, Markdown and the
# manual page. What cannot carry a comment (JSON, the fuzz corpora, the
# licence texts) is covered by .reuse/dep5 instead; `reuse lint` checks
# both.
set -euo pipefail
cd "$(dirname "$0")/.."

# Spelled in two pieces so that this script's own text holds no tag but
# its header's: REUSE tools read a tag wherever it stands in a file.
tag=SPDX
copyright_line="$tag-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>"
licence_line="$tag-License-Identifier: Apache-2.0"
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
elif [[ -n "${1:-}" ]]; then
  echo "usage: scripts/add-spdx.sh [--check]" >&2
  exit 2
fi

# comment_for FILE: the comment's opening and closing, tab-separated;
# nothing for files that cannot carry a comment.
comment_for() {
  case "$1" in
    *.cpp | *.cc | *.c | *.h | *.hpp | *.h.in | *.js) printf '//\t' ;;
    *.sh | *.py | *.cmake | *.cmake.in | */CMakeLists.txt | CMakeLists.txt | *.dict | fuzz/targets.txt | \
      .ci/run | .gitignore | .clang-format | .clang-tidy | .editorconfig) printf '#\t' ;;
    *.md) printf '<!--\t -->' ;;
    *.1 | *.1.in) printf '.\\"\t' ;;
  esac
}

# The header is looked for, and stray copies of its lines removed, within
# this many lines of the top.
window=8
missing=()
while IFS= read -r -d '' file; do
  [[ -f "$file" && ! -L "$file" ]] || continue  # deleted in the work tree, or a link
  style=$(comment_for "$file")
  [[ -n "$style" ]] || continue
  open=${style%%$'\t'*}
  close=${style#*$'\t'}
  first="$open $copyright_line$close"
  second="$open $licence_line$close"
  skip=0
  [[ $(head -c 2 "$file") == '#!' ]] && skip=1  # the interpreter line must stay first
  if [[ $(sed -n "$((skip + 1))p" "$file") == "$first" && $(sed -n "$((skip + 2))p" "$file") == "$second" ]]; then
    continue
  fi
  missing+=("$file")
  ((check)) && continue
  FIRST=$first SECOND=$second awk -v skip="$skip" -v window="$window" '
    NR == skip + 1 { print ENVIRON["FIRST"]; print ENVIRON["SECOND"] }
    NR <= window && ($0 == ENVIRON["FIRST"] || $0 == ENVIRON["SECOND"]) { next }
    { print }
    END { if (NR <= skip) { print ENVIRON["FIRST"]; print ENVIRON["SECOND"] } }
  ' "$file" >"$file.spdx-new"
  chmod --reference="$file" "$file.spdx-new"
  mv "$file.spdx-new" "$file"
done < <(git ls-files -z)

if ((check)); then
  if ((${#missing[@]})); then
    echo "spdx: ${#missing[@]} file(s) do not start with the copyright and licence lines:"
    printf '  %s\n' "${missing[@]}"
    echo "spdx: scripts/add-spdx.sh adds them to all of them"
    exit 1
  fi
  exit 0
fi
echo "spdx: added the header to ${#missing[@]} file(s)"
