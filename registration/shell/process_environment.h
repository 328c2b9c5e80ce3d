// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/proxy_selection.h"

namespace registration {

/// This process's environment, read at each lookup: the one place where
/// the exchange reads a variable of the process.
const EnvironmentLookup& processEnvironment();

/// The proxy settings of this process's environment, read when called.
ProxyEnvironment proxyEnvironmentFromProcess();

}  // namespace registration
