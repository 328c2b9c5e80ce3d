// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

// The test twin of the process environment: a lookup over a map that the
// test fills, in place of registration::processEnvironment().

#include <map>
#include <string>

#include "core/proxy_selection.h"

namespace testing_support {

using Variables = std::map<std::string, std::string>;

/// An environment of exactly `variables`, which must outlive the lookup.
inline registration::EnvironmentLookup environmentOf(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

}  // namespace testing_support
