# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that probe whether a tool can run here:
#   probe_run MIB SECONDS COMMAND...
# runs COMMAND and ends with its status, but stops it (status 137, and a
# line on standard error) once its resident memory passes MIB or it has
# run for SECONDS: under emulation a sanitized program's shadow
# reservation may cost the host real memory (qemu 7.2 on arm64 took over
# 20 GiB for an empty program), which the kernel's OOM killer would stop
# only when the machine has none left, and a sanitizer runtime that has
# stopped on a check of its own may hang.
#   probe_reason STATUS FILE PATTERN
# prints why a probe that ended with STATUS failed: the first line of its
# standard error (FILE) that matches PATTERN (grep -E), else its last line,
# else, when it wrote nothing (one killed, say), how it ended.
probe_run() {
  local mib=$1 seconds=$2 pid line state rss stopped=""
  local deadline=$((SECONDS + seconds))
  shift 2
  "$@" &
  pid=$!
  # Until it has ended: gone (bash reaps its children as they end) or a
  # zombie.
  while line=$(awk '/^State:/ { s = $2 } /^VmRSS:/ { r = $2 } END { print s, r + 0 }' \
    "/proc/$pid/status" 2>/dev/null); do
    read -r state rss <<<"$line"
    [[ $state == [A-Y] ]] || break
    if ((rss > mib * 1024)); then
      stopped="its resident memory passed $mib MiB"
    elif ((SECONDS >= deadline)); then
      stopped="it had not ended after $seconds s"
    fi
    if [[ -n $stopped ]]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      echo "stopped when $stopped" >&2
      return 137
    fi
    sleep 0.1
  done
  # (bash's own notice of a job killed by a signal is not the probe's)
  wait "$pid" 2>/dev/null
}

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
