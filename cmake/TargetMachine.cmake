# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# The machine the compiler builds for, from its own macros: a 32-bit root
# on a 64-bit kernel reports the kernel's in CMAKE_SYSTEM_PROCESSOR.
include(CheckCXXSourceCompiles)

function(createtoken_target_is variable condition)
  check_cxx_source_compiles("#if !(${condition})\n#error other machine\n#endif\nint main() { return 0; }"
                            ${variable})
endfunction()
createtoken_target_is(CREATETOKEN_TARGET_AMD64 "defined(__x86_64__) && !defined(__ILP32__)")
createtoken_target_is(CREATETOKEN_TARGET_ARM64 "defined(__aarch64__)")
createtoken_target_is(CREATETOKEN_TARGET_ARM32 "defined(__arm__)")
