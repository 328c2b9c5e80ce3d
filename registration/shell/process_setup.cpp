// SPDX-License-Identifier: Apache-2.0
#include "shell/process_setup.h"

#include <csignal>
#include <ctime>
#include <new>

#include <pthread.h>

#include "shell/command_output.h"

namespace registration {

namespace {

/// The handler replaces a std::bad_alloc, which could not even be thrown
/// once the runtime's own reserve for exceptions is gone, and which must
/// never unwind through the C libraries' frames. The highest priority a
/// program may give puts it ahead of every other static object; it stays
/// in effect from a static library because main calls prepareProcess,
/// which brings this object file into the link.
struct BeforeEverything {
    BeforeEverything() {
        std::set_new_handler(reportOutOfMemory);
        tzset();
    }
};
[[maybe_unused]] __attribute__((init_priority(101))) const BeforeEverything beforeEverything;

}  // namespace

void prepareProcess() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGPIPE, SIGTERM}) {
        std::signal(signal, SIG_DFL);
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace registration
