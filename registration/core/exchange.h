// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/registered_application.h"
#include "core/registration_settings.h"
#include "core/transport.h"

namespace registration {

/// Registers the application described by `settings` on its server over
/// `transport`: one form POST to "/api/v1/apps" under the server's base
/// address, redirects followed, the answer read into a new record. The
/// error's text is final, to be shown as it stands. Blocks until done.
Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  Transport& transport);

/// The failure of an exchange whose transport could not be made, for
/// `reason`: what registerApplication reports when its first request cannot
/// reach the server, after the checks it makes before sending anything.
Error failureWithoutTransport(const RegistrationSettings& settings, const Error& reason);

}  // namespace registration
