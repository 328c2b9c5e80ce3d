// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// gtest main for test binaries that talk to the stand-in server: one server
// for the whole binary, up before the first test, gone after the last.
//
// Such a binary is one ctest entry (or a few, each a gtest filter), which
// ctest would call passed although cases were skipped: so a run that failed
// nothing but skipped a case ends with skipExitStatus, which the entries
// give ctest as SKIP_RETURN_CODE, after one line per skipped case with its
// reason.
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "standin.h"

namespace {

constexpr int skipExitStatus = 77;

// The reason given to GTEST_SKIP, first line only, or "" if none.
std::string skipReason(const ::testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) {
            const std::string message = part.message();
            return message.substr(0, message.find('\n'));
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // gtest owns the environment from here on.
    ::testing::AddGlobalTestEnvironment(new standin::Server);
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    // A skip in the set-up of the whole binary (no loopback) is recorded
    // there, and gtest then runs no case, yet counts every one as passed.
    const bool allSkipped = tests.ad_hoc_test_result().Skipped();
    if (status != 0 || (!allSkipped && tests.skipped_test_count() == 0)) {
        return status;
    }
    if (allSkipped) {
        std::cout << "skipped: every case: " << skipReason(tests.ad_hoc_test_result()) << "\n";
    } else {
        for (int s = 0; s < tests.total_test_suite_count(); ++s) {
            const ::testing::TestSuite& suite = *tests.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const ::testing::TestInfo& info = *suite.GetTestInfo(t);
                if (info.result()->Skipped()) {
                    std::cout << "skipped: " << suite.name() << "." << info.name() << ": " << skipReason(*info.result())
                              << "\n";
                }
            }
        }
    }
    std::cout << "exit status " << skipExitStatus << ", which ctest reports as skipped: "
              << (allSkipped ? tests.test_to_run_count() : tests.skipped_test_count()) << " of "
              << tests.test_to_run_count() << " case(s) skipped\n";
    return skipExitStatus;
}
