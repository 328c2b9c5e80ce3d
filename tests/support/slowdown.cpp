// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "slowdown.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

int slowdown() {
    static const int factor = [] {
        const char* text = std::getenv("CREATETOKEN_TEST_SLOWDOWN");
        if (text == nullptr || *text == '\0') {
            return 1;
        }
        const std::string value(text);
        if (value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos) {
            const int parsed = std::stoi(value);
            if (parsed >= 1 && parsed <= 100) {
                return parsed;
            }
        }
        std::fprintf(stderr, "CREATETOKEN_TEST_SLOWDOWN must be a whole number from 1 to 100, not '%s'\n", text);
        // At once: exit handlers (the stand-in's stop) would ask again.
        std::_Exit(2);
    }();
    return factor;
}

}  // namespace testing_support
