#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The project's checks of what it ships. Each mode is one ctest test (but
# lintian, which the Debian package build runs on its .changes), and each
# ends with status 77 and "SKIP: REASON" when a tool it needs is missing,
# so that a distribution's build without that tool passes and says so.
#
#   package_test.sh install BUILD_DIR
#       cmake --install into a scratch root: exactly the program and its
#       manual page land; every shared library of the program resolves; no
#       .comment; the page is plain gzip (no name or time stamp) with every
#       placeholder filled in.
#   package_test.sh man BUILD_DIR
#       the built manual page renders with man --warnings, its NAME line
#       included, without a warning.
#   package_test.sh hardening BUILD_DIR
#       hardening-check on the built program. Each line is judged by what the
#       build asked for (its compile command in compile_commands.json) and
#       by what the machine's code can carry; a line this check does not
#       know is shown and not judged, so a newer hardening-check cannot fail
#       the build with a new opinion.
#   package_test.sh reproducible SOURCE_DIR [CMAKE]
#       clones the last commit twice, into directories of different names,
#       builds and installs each (RelWithDebInfo, whose debug information
#       names files; no tests) and checks that both install the same bytes.
#   package_test.sh lintian FILE.changes...
#       lintian -I --pedantic reports nothing, but the one tag of a first
#       upload whose changelog closes no bug (initial-upload-closes-no-bugs);
#       on a release other than Debian 13 also the few tags, listed below,
#       that only that lintian's age brings.
#
# The program is never run: ldd only asks the dynamic loader to list
# libraries, which runs none of the program's code. Writes nothing outside
# a temporary directory of its own (cmake --install leaves its
# install_manifest.txt in BUILD_DIR, as any install does).
set -euo pipefail

usage="usage: package_test.sh install|man|hardening BUILD_DIR | reproducible SOURCE_DIR [CMAKE] | lintian FILE.changes..."
mode=${1:-}
shift || true

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# needs TOOL...: skips the whole check, with its reason, unless every TOOL is there.
needs() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}
finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$mode: checks passed"
  exit 0
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/createtoken-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# install_tree BUILD_DIR ROOT: cmake --install with prefix /usr into ROOT.
install_tree() {
  if ! DESTDIR=$2 "${CMAKE:-cmake}" --install "$1" --prefix /usr >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    echo "FAIL: cmake --install $1 failed (is the tree built?)" >&2
    exit 1
  fi
}

# gzip_is_plain FILE: a gzip member without the original name or a time
# stamp, so that the same text compresses to the same bytes on any day.
gzip_is_plain() {
  local header
  read -r -a header < <(od -An -tu1 -N8 "$1")
  ((header[0] == 31 && header[1] == 139)) || return 1
  ((!(header[3] & 8))) || return 1  # FNAME
  ((header[4] == 0 && header[5] == 0 && header[6] == 0 && header[7] == 0))  # MTIME
}

case $mode in
  install)
    build_dir=${1:?$usage}
    needs readelf od
    root=$scratch/root
    install_tree "$build_dir" "$root"
    binary=$root/usr/bin/createtoken
    page=$root/usr/share/man/man1/createtoken.1.gz
    installed=$(cd "$root" && find . ! -type d | sort)
    expected=$'./usr/bin/createtoken\n./usr/share/man/man1/createtoken.1.gz'
    [[ $installed == "$expected" ]] || fail "cmake --install installs:"$'\n'"$installed"$'\n'"instead of:"$'\n'"$expected"
    if [[ -f $binary ]]; then
      [[ -x $binary ]] || fail "usr/bin/createtoken is not executable"
      if ! libraries=$(ldd "$binary" 2>&1); then
        fail "ldd failed: $libraries"
      fi
      echo "$libraries"
      grep -q 'not found' <<<"$libraries" && fail "unresolved libraries: $(grep 'not found' <<<"$libraries")"
      ! readelf -S "$binary" | grep -qF '.comment' || fail "the installed program keeps a .comment section"
    fi
    if [[ -f $page ]]; then
      gzip -t "$page" || fail "the manual page is not valid gzip"
      gzip_is_plain "$page" || fail "the manual page's gzip keeps a name or time stamp (gzip -n)"
      if gzip -dc "$page" | grep -n '@[A-Z_]*@'; then
        fail "the manual page keeps unfilled @...@ placeholders"
      fi
    fi
    finish
    ;;

  man)
    build_dir=${1:?$usage}
    needs man
    page=$build_dir/docs/createtoken.1
    [[ -f $page ]] || { echo "FAIL: $page is not built" >&2; exit 1; }
    # man-db's seccomp sandbox cannot start in some containers.
    if ! MANWIDTH=80 MAN_DISABLE_SECCOMP=1 LC_ALL=C.UTF-8 man --warnings -l "$page" \
      >"$scratch/page.txt" 2>"$scratch/page.err"; then
      fail "man could not render the page: $(cat "$scratch/page.err")"
    elif [[ -s $scratch/page.err ]]; then
      fail "man warns about the page: $(cat "$scratch/page.err")"
    fi
    grep -qF 'createtoken - register the pelk client application' "$scratch/page.txt" ||
      fail "the rendered page lacks its NAME line"
    finish
    ;;

  hardening)
    build_dir=${1:?$usage}
    needs hardening-check readelf objdump
    binary=$build_dir/createtoken/createtoken
    [[ -f $binary ]] || { echo "FAIL: $binary is not built" >&2; exit 1; }
    # The compile command of the command's own source: the flags the build
    # gave the compiler, the distribution's included.
    [[ -f $build_dir/compile_commands.json ]] || { echo "FAIL: no compile_commands.json in $build_dir" >&2; exit 1; }
    compile=$(grep -E '"command": .*gettoken\.cpp' "$build_dir/compile_commands.json" | head -n1)
    [[ -n $compile ]] || { echo "FAIL: compile_commands.json has no command for gettoken.cpp" >&2; exit 1; }
    # last_of REGEX: the last flag of the compile command that matches REGEX.
    last_of() { { grep -oE -- "(^| )$1" <<<"$compile" || true; } | tail -n1 | sed "s/^ //"; }
    asked_stack_protector=$(last_of '-f(no-)?stack-protector[a-z-]*')
    asked_fortify=$(last_of '-[DU] ?_FORTIFY_SOURCE(=[0-9]+)?')
    asked_stack_clash=$(last_of '-f(no-)?stack-clash-protection')
    asked_cf=$(last_of '-fcf-protection(=[a-z]+)?')
    asked_branch=$(last_of '-mbranch-protection=[a-z+-]+')
    machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
    echo "machine: $machine"
    echo "asked: ${asked_stack_protector:--} ${asked_fortify:--} ${asked_stack_clash:--} ${asked_cf:--} ${asked_branch:--}"

    # own_units_built_with FLAG: every C++ compile unit in the program's
    # debug information (the project's own: the system's static libraries
    # carry none) was compiled with FLAG, as the last of its kind.
    own_units_built_with() {
      local producers
      producers=$(readelf --debug-dump=info --dwarf-depth=1 "$binary" 2>/dev/null |
        sed -n 's/^.*DW_AT_producer *: *\(([^)]*): *\)\{0,1\}//p' | grep -E '^(GNU C\+\+|clang)' || true)
      [[ -n $producers ]] || return 1
      local flag=$1 family=$2 line
      while IFS= read -r line; do
        [[ $(grep -oE -- "(^| )$family" <<<"$line" | tail -n1 | sed 's/^ //') == "$flag" ]] || return 1
      done <<<"$producers"
    }
    # own_objects_marked MARKS: every object the project compiled into the
    # command carries the x86 property MARKS (it was built for them).
    own_objects_marked() {
      local object found=0
      while IFS= read -r -d '' object; do
        found=1
        [[ $(readelf -n "$object") =~ x86\ feature:\ $1 ]] || { echo "  $object: not marked $1" >&2; return 1; }
      done < <(find "$build_dir/createtoken" "$build_dir/registration" -name '*.o' -print0)
      ((found))
    }

    report=$(hardening-check "$binary" 2>&1 || true)
    echo "$report"
    while IFS=: read -r property verdict; do
      [[ -n $verdict ]] || continue
      verdict=${verdict# }
      [[ $verdict == yes* ]] && continue
      case $property in
        ' Position Independent Executable' | ' Read-only relocations' | ' Immediate binding')
          fail "hardening-check:$property: $verdict"
          ;;
        ' Stack protected')
          if [[ -z $asked_stack_protector || $asked_stack_protector == -fno-stack-protector ]]; then
            echo "  (stack protector not asked for by the build)"
          else
            fail "hardening-check:$property: $verdict"
          fi
          ;;
        ' Fortify Source functions')
          if [[ $verdict == unknown* ]]; then
            echo "  (no function that could be fortified)"
          elif [[ ! $asked_fortify =~ ^-D\ ?_FORTIFY_SOURCE=[1-9] ]]; then
            echo "  (_FORTIFY_SOURCE not asked for by the build)"
          else
            fail "hardening-check:$property: $verdict"
          fi
          ;;
        ' Stack clash protection')
          # hardening-check recognises only x86-64's probing loop of a
          # variable-sized allocation. The probes of fixed frames larger
          # than a page (an "or" of zero into the new top of the stack: orq
          # up to GCC 14, orb from GCC 16; %esp on i386), or the compile
          # options each unit of the program records, show it elsewhere.
          if [[ $asked_stack_clash != -fstack-clash-protection ]]; then
            echo "  (stack clash protection not asked for by the build on $machine)"
          elif objdump -d --no-show-raw-insn "$binary" | grep -A1 -E 'sub +\$0x1000,%[er]sp' |
            grep -qE 'or[bwlq]? +\$0x0,\(%[er]sp\)'; then
            echo "  (stack clash probes found in fixed frames)"
          elif own_units_built_with -fstack-clash-protection '-f(no-)?stack-clash-protection'; then
            echo "  (every compile unit records -fstack-clash-protection)"
          else
            fail "hardening-check:$property: $verdict; no probes found, and the debug information does not record the flag"
          fi
          ;;
        ' Control flow integrity')
          # CET's marks, which only an x86 binary can carry.
          if [[ $machine != *X86-64* && $machine != *80386* ]]; then
            echo "  (CET is x86's; this program is for $machine)"
          elif [[ -z $asked_cf || $asked_cf == -fcf-protection=none ]]; then
            echo "  (CET not asked for by the build)"
          else
            # Indirect branch tracking is left unclaimed where the C
            # library's start files lack it (cmake/Hardening.cmake): the
            # project's own code must still be built for it, and where the
            # build links with -z shstk the program carries that mark.
            crti=$(${CXX:-c++} -print-file-name=crti.o)
            if [[ $(readelf -n "$crti" 2>/dev/null) =~ IBT ]]; then
              fail "hardening-check:$property: $verdict, though $crti is built for IBT"
            elif ! own_objects_marked 'IBT, SHSTK'; then
              fail "hardening-check:$property: $verdict; the project's objects are not all built for CET"
            elif [[ ${CREATETOKEN_LINKED_SHSTK:-} == ON && ! $(readelf -n "$binary") =~ x86\ feature:\ [^$'\n']*SHSTK ]]; then
              fail "hardening-check:$property: $verdict; linked with -z shstk, the program has no SHSTK mark"
            else
              echo "  (indirect branch tracking unclaimed: $crti has no IBT mark; the project's objects have it)"
            fi
          fi
          ;;
        ' Branch Protection')
          # AArch64's BTI and PAC marks.
          if [[ $machine != AArch64 ]]; then
            echo "  (branch protection is AArch64's; this program is for $machine)"
          elif [[ -z $asked_branch || $asked_branch == -mbranch-protection=none ]]; then
            echo "  (branch protection not asked for by the build)"
          else
            fail "hardening-check:$property: $verdict"
          fi
          ;;
        *)
          echo "  (not judged here: a line this check does not know)"
          ;;
      esac
    done < <(tail -n +2 <<<"$report")
    finish
    ;;

  reproducible)
    source_dir=${1:?$usage}
    CMAKE=${2:-${CMAKE:-cmake}}
    needs git ninja sha256sum
    commit=$(git -C "$source_dir" rev-parse --verify HEAD) || { echo "FAIL: $source_dir is not a git checkout" >&2; exit 1; }
    echo "building commit $commit twice (uncommitted changes are not in it)"
    jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
    # Names of different lengths, so that a build path left in the program
    # shifts what follows it too.
    for place in one second-and-longer; do
      dir=$scratch/$place
      git clone -q --no-hardlinks "$source_dir" "$dir/src"
      git -C "$dir/src" checkout -q --detach "$commit"
      if ! "$CMAKE" -S "$dir/src" -B "$dir/build" -G Ninja -DBUILD_TESTING=OFF >"$dir/configure.log" 2>&1 ||
        ! "$CMAKE" --build "$dir/build" -j "$jobs" >"$dir/build.log" 2>&1; then
        cat "$dir/configure.log" "$dir/build.log" 2>/dev/null >&2
        echo "FAIL: the clone in $dir does not build" >&2
        exit 1
      fi
      install_tree "$dir/build" "$dir/root"
      (cd "$dir/root" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    done
    diff -r "$scratch/one/root" "$scratch/second-and-longer/root" >&2 ||
      fail "two builds of one commit install different bytes"
    finish
    ;;

  lintian)
    (($#)) || { echo "$usage" >&2; exit 2; }
    needs lintian
    # As root lintian says so on standard error; that line is no finding.
    findings=$(lintian -I --pedantic "$@" 2>&1 | grep -vx 'running with root privileges is not recommended!' || true)
    echo "${findings:-lintian -I --pedantic: nothing}"
    # The package is kept to Debian 13's lintian. An older or newer
    # release's lintian also names what its age changes: each of its tags
    # below is shown, with why it is not a finding, and every other tag is
    # one. On Debian 13 nothing is let through.
    # (PACKAGE_TEST_OS_RELEASE: another os-release file, for the check's own test.)
    declare -A age=()
    # shellcheck source=/dev/null
    case $(. "${PACKAGE_TEST_OS_RELEASE:-/etc/os-release}" && echo "${VERSION_ID:-}") in
      12) age=([newer-standards-version]="Debian 12's lintian predates Policy 4.7, which the package follows") ;;
      13) ;;
      *)
        age=(
          [out-of-date-standards-version]="a Policy newer than Debian 13's"
          [package-uses-old-debhelper-compat-version]="compat 13, which Debian 12's debhelper builds"
          [older-debian-watch-file-standard]="watch version 4, which Debian 12's uscan reads"
          [redundant-priority-optional-field]="a default of a dpkg newer than Debian 12's and 13's"
          [redundant-rules-requires-root-no-field]="a default of a dpkg newer than Debian 12's and 13's"
        )
        ;;
    esac
    others=""
    while IFS= read -r finding; do
      [[ -n $finding ]] || continue
      tag=$(sed -E 's/^[EWIPX]: createtoken( source)?: ([a-z0-9-]+).*/\2/' <<<"$finding")
      if [[ $tag == initial-upload-closes-no-bugs ]]; then
        continue
      elif [[ -n ${age[$tag]:-} ]]; then
        echo "  ($tag: ${age[$tag]})"
      else
        others+=$finding$'\n'
      fi
    done <<<"$findings"
    [[ -z $others ]] || fail "lintian -I --pedantic:"$'\n'"$others"
    finish
    ;;

  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
