// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace registration {

/// Keeps SIGPIPE from this thread while it talks to the network.
///
/// OpenSSL's own socket writes carry no MSG_NOSIGNAL: where it writes to
/// the socket itself, a peer that has gone away raises SIGPIPE, which would
/// end the process. libcurl 7.88 gives OpenSSL a BIO of its own that sends
/// with the flag, but that is libcurl's choice of the day, not a promise.
/// Blocking the signal in this thread only (not ignoring it process-wide)
/// leaves other threads and the command's own writes alone; a SIGPIPE
/// raised meanwhile is taken off the pending set before the mask is
/// restored, unless one was pending already, which stays for its owner.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlock() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{};
                sigtimedwait(&pipe_, nullptr, &now);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

}  // namespace registration
