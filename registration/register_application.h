#pragma once

#include "context.h"
#include "error.h"
#include "registered_application.h"
#include "registration_settings.h"
#include "transport.h"

namespace registration {

/// Registers the application described by `settings` on its server: one
/// form POST to "/api/v1/apps" under the server's base address, redirects
/// followed, the answer read into a new record. The error's text is final,
/// to be shown as it stands. Blocks until done; calls are independent.
Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings);

/// The same exchange over a given transport.
Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings,
                                                  Transport& transport);

}  // namespace registration
