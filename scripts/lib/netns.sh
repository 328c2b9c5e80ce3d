# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that run tests: in_loopback_namespace COMMAND...
# runs COMMAND in a network namespace of its own with only loopback up, so
# that nothing it starts can reach a public host. A user namespace where
# one can be made; as root where user namespaces are refused (in a chroot,
# say), a plain network namespace; where neither can be made, COMMAND runs
# as it is, after a word on standard error, and the suites rely on the
# stand-in's loopback proxy alone.
in_loopback_namespace() {
  if unshare -rn true 2>/dev/null; then
    unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
  elif [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    echo "no network namespace can be made here; the suites rely on the loopback proxy alone" >&2
    "$@"
  fi
}
