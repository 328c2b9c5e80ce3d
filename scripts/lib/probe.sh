# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that probe whether a tool can run here:
#   probe_reason STATUS FILE PATTERN
# prints why a probe that ended with STATUS failed: the first line of its
# standard error (FILE) that matches PATTERN (grep -E), else its last line,
# else, when it wrote nothing (one killed, say), how it ended.
probe_reason() {
  local status=$1 file=$2 pattern=$3
  grep -m1 -E -- "$pattern" "$file" && return
  if [[ -s $file ]]; then
    tail -n1 "$file"
  elif ((status > 128)); then
    echo "killed by signal $((status - 128)) ($(kill -l "$((status - 128))" 2>/dev/null || echo unknown)), with no message"
  else
    echo "status $status, with no message"
  fi
}
