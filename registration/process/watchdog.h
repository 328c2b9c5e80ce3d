// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "core/limit_watch.h"

namespace registration {

/// The run's one bound: a timer whose signal is delivered to the main
/// thread wherever that thread is blocked. When the step in progress
/// outlives its limit, the handler writes the step's failure line on
/// standard error, dated now (local time once the time zone has been
/// loaded, else UTC), and ends the process with status 1. Once the run's
/// own ending has begun, an expiry ends the process with that ending's
/// status and writes nothing. The handler allocates nothing, takes no
/// lock and reads nothing; a line is composed when its step begins.
///
/// Called from the main thread only. Before start() has succeeded every
/// call does nothing.
class Watchdog final : public LimitWatch {
public:
    /// The one watchdog of the process.
    static Watchdog& process();

    /// Arms the timer, the first step ending at `ends` with `failure`,
    /// which must live as long as the process. Allocates nothing, so that
    /// it may run before anything else has. Returns 0, else the errno of
    /// the call that failed: the run is then unbounded.
    int start(Clock::time_point ends, std::string_view failure);
    /// Lines are dated in local time from now on.
    void zoneLoaded();

    void limit(Clock::time_point ends, const Error& failure) override;
    void postpone(Clock::time_point ends) override;
    /// The run is ending on its own: its failure line or its credentials
    /// are being written, or it is done. Should that outlive `ends`, the
    /// process ends with `status`, without a word.
    void ending(Clock::time_point ends, int status);
};

/// Ends the process by SIGPIPE whatever that signal's disposition and mask:
/// what a write of the command's to a broken standard output or error
/// does. Async-signal-safe.
[[noreturn]] void dieOfBrokenPipe();

}  // namespace registration
