# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# Debian's hardening=+all for a build that is given no hardening flags of
# its own. Each flag is added only where the flags already given (in
# CMAKE_CXX_FLAGS and the build type's, or the linker's) choose nothing
# for the same setting, so a distribution's choice, such as
# -D_FORTIFY_SOURCE=3 or -fno-stack-clash-protection, is never redefined.
# The architecture-specific ones follow Debian's own per-architecture
# choices, and each is added only if the compiler takes it.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

string(TOUPPER "${CMAKE_BUILD_TYPE}" createtoken_build_type)
set(createtoken_given_compile_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${createtoken_build_type}}")
set(createtoken_given_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${createtoken_build_type}}")

# createtoken_compile_hardening(PATTERN FLAG...): the FLAGs, unless a given
# compile flag matches PATTERN (that setting is chosen already) or the
# compiler refuses them.
function(createtoken_compile_hardening pattern)
  if(createtoken_given_compile_flags MATCHES "${pattern}")
    return()
  endif()
  string(JOIN " " flags ${ARGN})
  string(MAKE_C_IDENTIFIER "CREATETOKEN_CXX_TAKES ${flags}" takes)
  check_cxx_compiler_flag("${flags}" ${takes})
  if(${takes})
    add_compile_options(${ARGN})
  endif()
endfunction()

check_pie_supported(LANGUAGES CXX)
if(NOT createtoken_given_compile_flags MATCHES "(^| )-f(no-)?(pie|PIE|pic|PIC)( |$)")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

createtoken_compile_hardening("(^| )-f(no-)?stack-protector" -fstack-protector-strong)
createtoken_compile_hardening("(^| )-W(no-|no-error=|error=)?format(-security)?( |$)" -Wformat -Werror=format-security)

# The fortified functions need optimisation, and the sanitizers check each
# access more closely. Added only where the given flags optimise and leave
# _FORTIFY_SOURCE undefined (a compiler may define it itself): a second
# definition would replace the first, and a lower level would weaken it.
if(NOT CREATETOKEN_SANITIZE AND NOT CREATETOKEN_FUZZ)
  set(CMAKE_REQUIRED_FLAGS "${createtoken_given_compile_flags}")
  check_cxx_source_compiles([[
#if !defined(__OPTIMIZE__)
#error "not optimised"
#endif
#if defined(_FORTIFY_SOURCE)
#error "_FORTIFY_SOURCE is chosen already"
#endif
int main() { return 0; }
]] CREATETOKEN_FORTIFY_IS_OURS_${createtoken_build_type})
  unset(CMAKE_REQUIRED_FLAGS)
  if(CREATETOKEN_FORTIFY_IS_OURS_${createtoken_build_type})
    add_compile_options(-D_FORTIFY_SOURCE=2)
  endif()
endif()

if(NOT createtoken_given_link_flags MATCHES "-z,?(relro|norelro)")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT createtoken_given_link_flags MATCHES "-z,?(now|lazy)")
  add_link_options(LINKER:-z,now)
endif()

# Stack clash probes where Debian gives them: amd64, arm64, armel, armhf.
if(CREATETOKEN_TARGET_AMD64 OR CREATETOKEN_TARGET_ARM64 OR CREATETOKEN_TARGET_ARM32)
  createtoken_compile_hardening("(^| )-f(no-)?stack-clash-protection" -fstack-clash-protection)
endif()

if(CREATETOKEN_TARGET_AMD64)
  createtoken_compile_hardening("(^| )-f(no-)?cf-protection" -fcf-protection=full)
  # The C library's start files (Scrt1.o, crti.o, crtn.o) on Debian 12, 13
  # and unstable, and Debian 12's libboost_json.a, carry no CET property
  # notes, so the linker would drop the binary's. Shadow stacks are sound
  # for that code (nothing in it rewrites return addresses, and the unwinder
  # in libgcc is built for them), so that mark is set regardless where our
  # own code is built for it. Indirect branch tracking is not claimed:
  # crti.o's _init, which is called through a pointer, and Boost.JSON's
  # virtual functions have no endbr64, and a loader that enforces it would
  # stop the program there.
  if(NOT createtoken_given_compile_flags MATCHES "(^| )-f(no-)?cf-protection")
    add_link_options(LINKER:-z,shstk)
    set(CREATETOKEN_LINKED_SHSTK ON)
  endif()
elseif(CREATETOKEN_TARGET_ARM64)
  # BTI landing pads and return addresses signed with PAC; Debian's start
  # files and libraries carry both marks, so the binary keeps them.
  createtoken_compile_hardening("(^| )-mbranch-protection" -mbranch-protection=standard)
endif()
