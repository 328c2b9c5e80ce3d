// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/proxy_selection.h"

namespace registration {

/// The proxy settings of this process's environment, read when called.
ProxyEnvironment proxyEnvironmentFromProcess();

}  // namespace registration
