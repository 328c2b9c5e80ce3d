# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# How many times slower than a common PC this machine runs the tests, from
# the environment (CREATETOKEN_TEST_SLOWDOWN, as an emulated root sets it):
# it stretches ctest's limits here, as the tests stretch their own waits.
set(test_slowdown "$ENV{CREATETOKEN_TEST_SLOWDOWN}")
if(test_slowdown STREQUAL "")
  set(test_slowdown 1)
elseif(NOT test_slowdown MATCHES "^([1-9][0-9]?|100)$")
  message(FATAL_ERROR "CREATETOKEN_TEST_SLOWDOWN must be a whole number from 1 to 100, not '${test_slowdown}'")
endif()
# TIMEOUT of a test: SECONDS on a common PC, times the slowdown.
function(createtoken_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${test_slowdown}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()
