#!/usr/bin/env bash
# Puts the line "SPDX-License-Identifier: Apache-2.0", commented as the
# language comments, at the top of every tracked source file that lacks it
# (after a "#!" line), and leaves every other file as it is: running it
# twice changes nothing the second time.
#
#   scripts/add-spdx.sh           add the line where it is missing
#   scripts/add-spdx.sh --check   change nothing; list the files that lack
#                                 it and exit 1 if there are any
#
# Source files: C and C++ (also the configured headers, *.h.in), shell,
# CMake (also *.cmake.in), JavaScript and Python. The line counts when it
# is within the first five lines.
set -euo pipefail
cd "$(dirname "$0")/.."

identifier='SPDX-License-Identifier: Apache-2.0'
check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
elif [[ -n "${1:-}" ]]; then
  echo "usage: scripts/add-spdx.sh [--check]" >&2
  exit 2
fi

# comment_for FILE: the line comment of the file's language; nothing for
# files that are not source.
comment_for() {
  case "$1" in
    *.cpp | *.cc | *.c | *.h | *.hpp | *.h.in | *.js) echo '//' ;;
    *.sh | *.py | *.cmake | *.cmake.in | */CMakeLists.txt | CMakeLists.txt) echo '#' ;;
  esac
}

missing=()
while IFS= read -r -d '' file; do
  [[ -f "$file" ]] || continue  # deleted in the work tree, not yet committed
  comment=$(comment_for "$file")
  [[ -n "$comment" ]] || continue
  head -n 5 "$file" | grep -qF "$identifier" && continue
  missing+=("$file")
  ((check)) && continue
  line="$comment $identifier"
  if [[ $(head -c 2 "$file") == '#!' ]]; then
    # The interpreter line must stay first.
    sed -i "1a\\$line" "$file"
  elif [[ -s "$file" ]]; then
    sed -i "1i\\$line" "$file"
  else
    echo "$line" >"$file"
  fi
done < <(git ls-files -z)

if ((check)); then
  if ((${#missing[@]})); then
    echo "spdx: ${#missing[@]} source file(s) lack \"$identifier\" in their first five lines:"
    printf '  %s\n' "${missing[@]}"
    echo "spdx: scripts/add-spdx.sh adds it to all of them"
    exit 1
  fi
  exit 0
fi
echo "spdx: added the identifier to ${#missing[@]} file(s)"
