// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/process_environment.h"

#include <cstdlib>

namespace registration {

// Hands out one static lookup over getenv, so the reference that ConfigScan keeps stays valid
// after the call; proxyEnvironmentFromProcess reads through the same one.
const EnvironmentLookup& processEnvironment() {
    static const EnvironmentLookup lookup = [](const char* name) -> const char* { return std::getenv(name); };
    return lookup;
}

}  // namespace registration
