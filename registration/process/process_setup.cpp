// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/process_setup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure_text.h"
#include "process/command_output.h"
#include "process/openssl_config.h"
#include "process/process_environment.h"

namespace registration {

namespace {

/// The first standard descriptor that could not be held open, and why;
/// constant-initialised, since it is set before any constructor runs.
struct Unoccupied {
    int fd = -1;
    int error = 0;
};
Unoccupied unoccupied;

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

/// A path no open() can succeed on, whatever the file system holds: its
/// one component is longer than any file name may be (ENAMETOOLONG).
constexpr auto kUnopenablePath = [] {
    std::array<char, NAME_MAX + 3> path{};
    path[0] = '/';
    std::fill(path.begin() + 1, path.end() - 1, 'z');
    return path;
}();

/// Keeps the C library's time zone load from opening a zone file that is
/// not a regular file, which could block it (a FIFO) or never end.
/// Allocates nothing: it runs before the handler for a failed allocation is
/// in place.
///
/// The file is the one glibc's tzset reads: TZ without a leading ':', an
/// empty name meaning "Universal", none meaning /etc/localtime, a relative
/// name under TZDIR (else /usr/share/zoneinfo). When that file exists and
/// is not regular, the load is pointed at a path that cannot be opened:
/// glibc then falls back exactly as for a file it cannot read, parsing TZ
/// as a POSIX zone rule (UTC when it is none). A relative name keeps TZ for
/// that parse and moves TZDIR; an absolute one, whose parse gives UTC,
/// moves TZ itself.
void avoidUnreadableZoneFile() {
    const EnvironmentLookup& environment = processEnvironment();
    const char* tz = environment("TZ");
    std::string_view name = tz == nullptr ? "/etc/localtime" : tz;
    if (name.starts_with(':')) {
        name.remove_prefix(1);
    }
    if (name.empty()) {
        name = "Universal";
    }
    const bool relative = !name.starts_with('/');
    std::string_view dir;
    if (relative) {
        const char* named = environment("TZDIR");
        dir = named != nullptr && *named != '\0' ? named : "/usr/share/zoneinfo";
    }
    std::array<char, PATH_MAX> file{};
    if (dir.size() + 1 + name.size() >= file.size()) {
        return;  // too long for the load to open either
    }
    char* end = std::copy(dir.begin(), dir.end(), file.data());
    if (relative) {
        *end++ = '/';
    }
    std::copy(name.begin(), name.end(), end);
    struct stat status = {};
    if (::stat(file.data(), &status) != 0 || S_ISREG(status.st_mode)) {
        return;  // a file that cannot be read, or one that can
    }
    ::setenv(relative ? "TZDIR" : "TZ", kUnopenablePath.data(), 1);
}

/// Run from the program's pre-initialisation array, ahead of every
/// library's initialisation and every static object: nothing can have
/// opened a file yet but the loader, which closes its own again, and hardly
/// any memory has been taken.
void prepareAtStart(int /*argc*/, char** /*argv*/, char** envp) {
    const int saved = errno;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        if (const int error = occupy(fd); error != 0 && unoccupied.fd < 0) {
            unoccupied = {fd, error};
        }
    }
    // The C library takes up the environment only after this array has
    // run, with this same envp; the zone's load reads TZ now.
    if (environ == nullptr) {
        environ = envp;
    }
    avoidUnreadableZoneFile();
    tzset();
    errno = saved;
}
using StartHook = void (*)(int, char**, char**);
[[maybe_unused]] __attribute__((section(".preinit_array"), used)) const StartHook prepareAtStartHook = &prepareAtStart;

/// The handler replaces a std::bad_alloc, which could not even be thrown
/// once the runtime's own reserve for exceptions is gone, and which must
/// never unwind through the C libraries' frames. The highest priority a
/// program may give puts it ahead of every other static object; it stays
/// in effect from a static library because main calls prepareProcess,
/// which brings this object file into the link.
struct BeforeEverything {
    BeforeEverything() {
        std::set_new_handler(reportOutOfMemory);
        // Again on the environment as the C library took it up, so that a
        // later load of the zone (mktime's, say) is pointed away as well.
        avoidUnreadableZoneFile();
    }
};
[[maybe_unused]] __attribute__((init_priority(101), used)) const BeforeEverything beforeEverything;

}  // namespace

Result<void> prepareProcess() {
    // A SIGPIPE blocked and pending at start is of no write of this run's:
    // ignoring it discards it before it could end the run on unblocking.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGPIPE, SIGTERM}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    if (unoccupied.fd >= 0) {
        return standardDescriptorNotOccupied(unoccupied.fd, std::strerror(unoccupied.error));
    }
    return checkOpensslConfig(processEnvironment(), systemOpensslConfig());
}

}  // namespace registration

/// GnuTLS, which the program never uses (libcurl's RTMP library brings it
/// in), sets itself up from its library constructor, before main: it reads
/// the file that GNUTLS_SYSTEM_PRIORITY_FILE or /etc/gnutls/config names (a
/// FIFO waits for ever, a device never ends) and, should that fail, writes
/// a line of its own to standard error. The constructor first asks this
/// hook, whose weak definition in GnuTLS says no; this one, exported by the
/// program and so found first, says yes before any code of the process has
/// run. GNUTLS_NO_IMPLICIT_INIT=1 would come too late from the program: the
/// C library takes up the environment after its pre-initialisation. The
/// ctest command_links_process_setup checks that the command exports it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is GnuTLS's
extern "C" [[gnu::used]] int _gnutls_global_init_skip() { return 1; }
