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
#include <new>

#include <unistd.h>

#include "build_settings.h"
#include "core/failure_text.h"
#include "process/command_output.h"
#include "process/process_setup.h"
#include "shell/register_application.h"

namespace {

/// Dated when reported; nothing is cleaned up.
[[noreturn]] void fail(const registration::Error& error) {
    registration::writeFailureLine(STDERR_FILENO, registration::Timestamp::now(), error.message);
    std::_Exit(1);
}

}  // namespace

int main() {
    try {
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
        const auto application = registration::registerApplication(registration::Context{}, settings);
        if (!application) {
            fail(application.error());
        }
        // The registration stands on the server whatever happens here, so
        // credentials that did not reach their reader are a failure.
        if (const int error = registration::writeCredentialLines(STDOUT_FILENO, *application); error != 0) {
            fail(registration::credentialsNotWritten(std::strerror(error)));
        }
    } catch (const std::bad_alloc&) {
        // The new handler ends the run before operator new would throw, but
        // a std::bad_alloc also comes without it: std::bad_array_new_length
        // for an array size past the limit, or one a library throws itself
        // when a pool of its own runs dry. It must still be the one line.
        registration::reportOutOfMemory();
    }
    return 0;
}
