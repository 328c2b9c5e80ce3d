// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/proxy_selection.h"

namespace registration {

/// This process's environment, read at each lookup: the one place where
/// the program reads a variable of the process (the proxy and trust-store
/// variables, and those the command checks before OpenSSL and the C
/// library's time zone read them).
const EnvironmentLookup& processEnvironment();

/// The proxy settings of this process's environment, read when called.
ProxyEnvironment proxyEnvironmentFromProcess();

}  // namespace registration
