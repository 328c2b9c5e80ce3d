// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace testing_support {

/// For its life, death tests run their child as a fresh run of the test
/// binary ("threadsafe"), not as a fork of this process: where threads of
/// the test or of a library may already run, a fork could inherit a lock
/// one of them holds. The style before is set back at the end.
class ThreadsafeDeathTests {
public:
    ThreadsafeDeathTests() : before_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, before_); }
    ThreadsafeDeathTests(const ThreadsafeDeathTests&) = delete;
    ThreadsafeDeathTests& operator=(const ThreadsafeDeathTests&) = delete;

private:
    std::string before_;
};

}  // namespace testing_support
