// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/proxy_selection.h"

namespace registration {

/// This process's environment, read at each lookup: the one place where
/// the command reads a variable of the process, handed to the exchange for
/// its proxy and trust-store variables.
const EnvironmentLookup& processEnvironment();

}  // namespace registration
