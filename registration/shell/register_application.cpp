// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/register_application.h"

#include "core/exchange.h"
#include "shell/curl_transport.h"

namespace registration {

// Builds a libcurl transport for this one call and runs the exchange over it; if the transport
// cannot be made, no exchange starts and the failure is worded from the settings and the
// transport's error.
Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  const EnvironmentLookup& environment, LimitWatch* watch) {
    auto transport = CurlTransport::create(environment, {.watch = watch});
    if (!transport) {
        return failureWithoutTransport(settings, transport.error());
    }
    // Passing a transport picks another overload, so this does not recurse; the transport lives
    // until that call returns.
    return registerApplication(context, settings, *transport);
}

}  // namespace registration
