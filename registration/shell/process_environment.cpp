// SPDX-License-Identifier: Apache-2.0
#include "shell/process_environment.h"

#include <cstdlib>

namespace registration {

// Reads the proxy settings through std::getenv, so an unset variable arrives as null.
ProxyEnvironment proxyEnvironmentFromProcess() {
    return ProxyEnvironment::fromVariables([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace registration
