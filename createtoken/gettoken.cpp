// createtoken: registers the "pelk" client application on the built-in
// server and prints the client id and client secret it was issued.
//
// Takes no input of any kind. Success: two lines on standard output and
// status 0. Failure: one dated line on standard error and status 1.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <unistd.h>

#include "build_settings.h"
#include "shell/register_application.h"

namespace {

/// A write to a pipe whose reader is gone ends the process by SIGPIPE,
/// whatever the disposition the command was started with.
[[noreturn]] void dieOfBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);  // not reached
}

/// Writes `text` in one write request, continuing a partial write with the
/// rest. Any failure but a broken pipe is ignored.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                dieOfBrokenPipe();
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

/// "YYYY/MM/DD HH:MM:SS " in local time (TZ, else the system's zone).
std::string localTimestamp() {
    const std::time_t now = std::time(nullptr);
    tzset();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return "0000/00/00 00:00:00 ";
    }
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

[[noreturn]] void reportFailure(const registration::Error& error) {
    std::string line = localTimestamp();
    line += error.message;
    if (!line.ends_with('\n')) {
        line += '\n';
    }
    writeAll(STDERR_FILENO, line);
    std::_Exit(1);
}

/// SIGPIPE and SIGTERM take their default action even if the command was
/// started with them ignored or blocked; interrupt and hang-up are left as
/// they were given.
void restoreDefaultSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGPIPE, SIGTERM}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

int main() {
    restoreDefaultSignals();

    const registration::RegistrationSettings settings{
        .server = createtoken::kServer,
        .clientName = "pelk",
        .redirectUris = "",
        .scopes = "read write follow",
        .website = createtoken::kWebsite,
    };
    const auto application = registration::registerApplication(registration::Context{}, settings);
    if (!application) {
        reportFailure(application.error());
    }
    writeAll(STDOUT_FILENO, "client-id    : " + application->clientId + "\n");
    writeAll(STDOUT_FILENO, "client-secret: " + application->clientSecret + "\n");
    return 0;
}
