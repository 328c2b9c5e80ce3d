// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/process_setup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "process/command_output.h"
#include "process/watchdog.h"

namespace registration {

namespace {

/// What the start-up before main could not do; constant-initialised, since
/// it is set before any constructor runs.
struct StartUpFault {
    int watchdogError = 0;
    int unoccupiedFd = -1;
    int unoccupiedError = 0;
};
StartUpFault startUpFault;

/// The start-up's line: a constant, since it is set before anything can
/// be composed.
constexpr std::string_view kStartUpTimedOut = "start-up timed out after 10000 ms";
static_assert(kStartUpLimit == std::chrono::milliseconds(10'000), "kStartUpTimedOut names the limit");

/// Opens `fd`, known to be closed, on something that reads nothing and
/// takes no write: /dev/null read-only, else the read end of a pipe whose
/// other end is closed. Lower descriptors are open, so open() gives `fd`.
int occupy(int fd) {
    int got = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (got < 0) {
        int ends[2];
        if (::pipe(ends) != 0) {
            return errno;
        }
        ::close(ends[1]);
        got = ends[0];
    }
    if (got != fd) {
        const int moved = ::dup2(got, fd);
        const int error = errno;
        ::close(got);
        if (moved < 0) {
            return error;
        }
    }
    return 0;
}

/// Run from the program's pre-initialisation array, ahead of every
/// library's initialisation and every static object. Whatever the host
/// makes a step here wait on (a FIFO for /dev/null or for the zone file),
/// the watchdog armed first ends it.
void prepareAtStart(int /*argc*/, char** /*argv*/, char** envp) {
    const int saved = errno;
    startUpFault.watchdogError = Watchdog::process().start(LimitWatch::Clock::now() + kStartUpLimit, kStartUpTimedOut);
    // So that no file or socket takes a standard descriptor's number, and a
    // write meant for a closed output still fails.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        if (const int error = occupy(fd); error != 0 && startUpFault.unoccupiedFd < 0) {
            startUpFault.unoccupiedFd = fd;
            startUpFault.unoccupiedError = error;
        }
    }
    // The C library takes up the environment only after this array has
    // run, with this same envp. The zone is loaded once, while memory can
    // still be had, so that dating a failure line needs none.
    if (environ == nullptr) {
        environ = envp;
    }
    tzset();
    Watchdog::process().zoneLoaded();
    errno = saved;
}
using StartHook = void (*)(int, char**, char**);
[[maybe_unused]] __attribute__((section(".preinit_array"), used)) const StartHook prepareAtStartHook = &prepareAtStart;

/// The handler replaces a std::bad_alloc, which could not even be thrown
/// once the runtime's own reserve for exceptions is gone, and which must
/// never unwind through the C libraries' frames. The highest priority a
/// program may give puts it ahead of every other static object.
struct BeforeEverything {
    BeforeEverything() { std::set_new_handler(reportOutOfMemory); }
};
[[maybe_unused]] __attribute__((init_priority(101), used)) const BeforeEverything beforeEverything;

int setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return ::sigaction(signal, &action, nullptr) == 0 ? 0 : errno;
}

Error signalsNotSet(int error) {
    return Error{std::string("cannot set up the handling of signals: ") + std::strerror(error)};
}

}  // namespace

Error standardDescriptorNotOccupied(int fd, std::string_view reason) {
    static constexpr std::string_view kNames[] = {"standard input", "standard output", "standard error"};
    std::string text(fd >= 0 && fd <= 2 ? kNames[fd] : std::string_view("a standard descriptor"));
    text.append(" was closed at start and cannot be held open: ");
    text.append(reason);
    return Error{std::move(text)};
}

Result<void> prepareProcess() {
    if (startUpFault.watchdogError != 0) {
        return Error{std::string("cannot set the run's time limit: ") + std::strerror(startUpFault.watchdogError)};
    }
    // Ignored, SIGPIPE cannot end the run from a socket whose peer is gone
    // (libcurl, told not to use signals, leaves that to its caller); a
    // broken standard output or error still does, by writeAll's own raise.
    // Ignoring it also discards one pending from before the run. Past the
    // file size limit a write fails instead of ending the run, so that
    // credentials not written whole are reported.
    for (const auto& [signal, handler] :
         {std::pair{SIGPIPE, SIG_IGN}, std::pair{SIGTERM, SIG_DFL}, std::pair{SIGXFSZ, SIG_IGN}}) {
        if (const int error = setDisposition(signal, handler); error != 0) {
            return signalsNotSet(error);
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    if (const int error = ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); error != 0) {
        return signalsNotSet(error);
    }
    if (startUpFault.unoccupiedFd >= 0) {
        return standardDescriptorNotOccupied(startUpFault.unoccupiedFd, std::strerror(startUpFault.unoccupiedError));
    }
    return {};
}

}  // namespace registration

/// GnuTLS, which the program never uses (libcurl's RTMP library brings it
/// in where it links GnuTLS), sets itself up from its library constructor,
/// before main, and should that fail writes a line of its own. The
/// constructor first asks this hook, whose weak definition in GnuTLS says
/// no; this one, exported by the program and so found first, says yes. The
/// ctest command_links_process_setup checks that the command exports it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is GnuTLS's
extern "C" [[gnu::used]] int _gnutls_global_init_skip() { return 1; }
