// SPDX-License-Identifier: Apache-2.0
// createtoken: registers the "pelk" client application on the built-in
// server and prints the client id and client secret it was issued.
//
// Takes no input of any kind. Success: two lines on standard output and
// status 0. Failure: one dated line on standard error and status 1.

#include <cstdlib>
#include <new>

#include <unistd.h>

#include "build_settings.h"
#include "shell/command_output.h"
#include "shell/process_setup.h"
#include "shell/register_application.h"

int main() {
    registration::prepareProcess();
    try {
        const registration::RegistrationSettings settings{
            .server = createtoken::kServer,
            .clientName = "pelk",
            .redirectUris = "",
            .scopes = "read write follow",
            .website = createtoken::kWebsite,
        };
        const auto application = registration::registerApplication(registration::Context{}, settings);
        if (!application) {
            // Dated after the exchange has returned; nothing is cleaned up.
            registration::writeFailureLine(STDERR_FILENO, registration::Timestamp::now(), application.error().message);
            std::_Exit(1);
        }
        registration::writeCredentialLines(STDOUT_FILENO, *application);
    } catch (const std::bad_alloc&) {
        registration::reportOutOfMemory();
    }
    return 0;
}
