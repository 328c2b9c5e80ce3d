#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, installs it with
# dpkg into a scratch root, and checks what landed: the binary and its
# manual page, dependencies that dpkg-shlibdeps computed and this machine
# satisfies, every shared library of the binary resolved, and a manual page
# that renders without a warning.
#
# The installed createtoken is never run: ldd only asks the dynamic loader
# to list libraries, which runs none of the program's code.
#
# Usage: package_test.sh BUILD_DIR [CPACK]
# Writes nothing outside a temporary directory of its own (cpack's install
# step leaves its install_manifest.txt in BUILD_DIR, as any install does).
set -euo pipefail

build_dir=${1:?usage: package_test.sh BUILD_DIR [CPACK]}
cpack=${2:-cpack}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in "$cpack" dpkg dpkg-deb dpkg-query dpkg-shlibdeps ldd man gzip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh --tests)" >&2; exit 1; }
done
[[ -f "$build_dir/CPackConfig.cmake" ]] || { echo "FAIL: no CPackConfig.cmake in $build_dir" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/createtoken-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# -- build the package ---------------------------------------------------
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack could not build the package (is the build tree built?)" >&2
  exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  echo "FAIL: expected one .deb from cpack, got ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "built $(basename "$deb")"

# -- control fields ------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == createtoken ]] || fail "package name is '$(dpkg-deb -f "$deb" Package)'"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no Maintainer"
[[ -n $(dpkg-deb -f "$deb" Section) ]] || fail "no Section"
[[ -n $(dpkg-deb -f "$deb" Description) ]] || fail "no Description"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Only dpkg-shlibdeps writes versioned library packages such as these; a
# hand-written list would have to name them all by guess.
for library_package in libc6 libcurl4; do
  grep -Eq "(^|, )$library_package \(>= [^)]+\)" <<<"$depends" ||
    fail "Depends has no versioned $library_package: $depends"
done

# Each dependency (any one of its alternatives) is installed here at a
# version that satisfies it, so the package would install on this machine.
dependency_pattern='^[[:space:]]*([a-z0-9.+-]+)(:[a-z0-9]+)?[[:space:]]*(\(([<>=]+)[[:space:]]*([^)]+)\))?[[:space:]]*$'
IFS=',' read -ra clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  satisfied=no
  IFS='|' read -ra alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    if [[ $alternative =~ $dependency_pattern ]]; then
      name=${BASH_REMATCH[1]} relation=${BASH_REMATCH[4]} wanted=${BASH_REMATCH[5]}
    else
      fail "cannot read the dependency '$alternative'"
      continue
    fi
    status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || continue
    installed=$(dpkg-query -W -f='${Version}' "$name")
    if [[ -z $relation ]] || dpkg --compare-versions "$installed" "$relation" "$wanted"; then
      satisfied=yes
      break
    fi
  done
  [[ $satisfied == yes ]] || fail "dependency not satisfied on this machine:$clause"
done

# -- install into a scratch root -----------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch root's database knows none of the libraries (checked on the
# host above), hence --force-depends. --path-include undoes any path-exclude
# (such as a container's "no manual pages") in the host's dpkg settings.
if ! dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless --force-depends \
  --path-include='*' -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  echo "FAIL: dpkg could not install the package into $root" >&2
  exit 1
fi
[[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' createtoken) == "install ok installed" ]] ||
  fail "dpkg does not record createtoken as installed"

binary=$root/usr/bin/createtoken
page=$root/usr/share/man/man1/createtoken.1.gz
[[ -f $binary && -x $binary ]] || fail "usr/bin/createtoken did not land (or is not executable)"
[[ -f $page ]] || fail "usr/share/man/man1/createtoken.1.gz did not land"
listed=$(dpkg-query --admindir="$root/var/lib/dpkg" -L createtoken)
for path in /usr/bin/createtoken /usr/share/man/man1/createtoken.1.gz; do
  grep -qx "$path" <<<"$listed" || fail "dpkg's file list lacks $path"
done

# -- the binary's libraries ----------------------------------------------
if [[ -f $binary ]]; then
  if ! libraries=$(ldd "$binary" 2>&1); then
    fail "ldd failed: $libraries"
  fi
  echo "$libraries"
  grep -q 'not found' <<<"$libraries" && fail "unresolved libraries: $(grep 'not found' <<<"$libraries")"
  for library in libcurl.so.4 libc.so.6; do
    grep -Eq "^[[:space:]]*$library => /" <<<"$libraries" || fail "$library does not resolve to a file"
  done
fi

# -- the manual page -----------------------------------------------------
if [[ -f $page ]]; then
  gzip -t "$page" || fail "the manual page is not valid gzip"
  if gzip -dc "$page" | grep -n '@[A-Z_]*@'; then
    fail "the manual page keeps unfilled @...@ placeholders"
  fi
  # man-db's seccomp sandbox cannot start in some containers.
  if ! MANWIDTH=80 MAN_DISABLE_SECCOMP=1 LC_ALL=C.UTF-8 man --warnings -l "$page" \
    >"$scratch/page.txt" 2>"$scratch/page.err"; then
    fail "man could not render the page: $(cat "$scratch/page.err")"
  elif [[ -s $scratch/page.err ]]; then
    fail "man warns about the page: $(cat "$scratch/page.err")"
  fi
  for expected in 'createtoken - register the pelk client application' 'EXIT STATUS' 'SSL_CERT_FILE' 'TZ'; do
    grep -qF -- "$expected" "$scratch/page.txt" || fail "the rendered page lacks '$expected'"
  done
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
