// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// gtest main for test binaries that talk to the stand-in server: one server
// for the whole binary, up before the first test, gone after the last.
#include <gtest/gtest.h>

#include "standin.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // gtest owns the environment from here on.
    ::testing::AddGlobalTestEnvironment(new standin::Server);
    return RUN_ALL_TESTS();
}
