// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace testing_support {

/// How many times slower than a common PC this machine runs the tests:
/// CREATETOKEN_TEST_SLOWDOWN, a whole number from 1 to 100 (1 when unset;
/// any other value ends the test binary with a word on why). An emulated
/// root (scripts/test-in-release.sh --arch) sets it, as may a slow board.
/// The tests' own waits and time bounds are multiplied by it; a bound of the
/// command's own, such as its 10 s handshake limit, is asserted as it is.
/// CMake reads the same variable when it configures, for ctest's limits.
int slowdown();

}  // namespace testing_support
