// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/limit_watch.h"
#include "core/proxy_selection.h"
#include "core/registered_application.h"
#include "core/registration_settings.h"

namespace registration {

/// Registers the application described by `settings` on its server, over
/// libcurl with the command's limits and the proxies and trust store that
/// `environment`'s variables name: one form POST to "/api/v1/apps" under
/// the server's base address, redirects followed, the answer read into a
/// new record. The error's text is final,
/// to be shown as it stands. Blocks until done; calls are independent.
/// Each limit of a transfer is also told to `watch`, when given.
Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  const EnvironmentLookup& environment, LimitWatch* watch = nullptr);

}  // namespace registration
