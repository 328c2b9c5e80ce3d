// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// createtoken: registers the "pelk" client application on the built-in
// server and prints the client id and client secret it was issued.
//
// Takes no input of any kind. Success: two lines on standard output and
// status 0. Failure, credentials that could not be written included: one
// dated line on standard error and status 1.

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "build_settings.h"
#include "process/command_output.h"
#include "process/process_environment.h"
#include "process/process_setup.h"
#include "process/watchdog.h"
#include "shell/register_application.h"

namespace {

using registration::Watchdog;

/// Dated when reported; nothing is cleaned up. A standard error that takes
/// nothing holds the run for kWriteLimit at most.
[[noreturn]] void fail(const registration::Error& error) {
    Watchdog::process().ending(Watchdog::Clock::now() + registration::kWriteLimit, 1);
    registration::writeFailureLine(STDERR_FILENO, registration::Timestamp::now(), error.message);
    std::_Exit(1);
}

}  // namespace

int main() {
    return registration::runReportingOutOfMemory([] {
        if (const auto ready = registration::prepareProcess(); !ready) {
            fail(ready.error());
        }
        const registration::RegistrationSettings settings{
            .server = createtoken::kServer,
            .clientName = "pelk",
            .redirectUris = "",
            .scopes = "read write follow",
            .website = createtoken::kWebsite,
        };
        const auto application = registration::registerApplication(
            registration::Context{}, settings, registration::processEnvironment(), &Watchdog::process());
        if (!application) {
            fail(application.error());
        }
        // The registration stands on the server whatever happens here, so
        // credentials that did not reach their reader are a failure.
        Watchdog::process().limit(Watchdog::Clock::now() + registration::kWriteLimit,
                                  registration::credentialsNotWritten(registration::kCredentialsNotTaken));
        if (const int error = registration::writeCredentialLines(STDOUT_FILENO, *application); error != 0) {
            fail(registration::credentialsNotWritten(std::strerror(error)));
        }
        // Written whole: what is left of the run, its teardown, cannot
        // undo that.
        Watchdog::process().ending(Watchdog::Clock::now() + registration::kWriteLimit, 0);
        return 0;
    });
}
