// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Not a test of its own: tests/timeout_leftovers_test.sh runs it under a
// ctest whose time limit ends it. It holds what a test binary holds in its
// scratch space (the stand-in, with its certificates and private keys, and
// a scratch file), says so in the file that TIMEOUT_PROBE_READY names (the
// stand-in's pid, then the run directory) and waits to be killed.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "standin.h"

TEST(TimeoutProbe, WaitsUntilEnded) {
    const char* ready = std::getenv("TIMEOUT_PROBE_READY");
    ASSERT_NE(ready, nullptr) << "TIMEOUT_PROBE_READY names no file";
    const testing_support::ScratchDir scratch;
    std::ofstream(scratch.file("scratch")) << "held until the end\n";
    ASSERT_TRUE(std::filesystem::is_regular_file(standin::server().caFile()));
    {
        const std::string partial = std::string(ready) + ".partial";
        std::ofstream(partial) << standin::server().pid() << "\n" << testing_support::runDirectory() << "\n";
        std::filesystem::rename(partial, ready);
    }
    for (;;) {
        pause();
    }
}
