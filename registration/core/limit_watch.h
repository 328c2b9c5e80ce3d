// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

#include "core/error.h"

namespace registration {

/// Told of each limit as its step begins, so that the limit holds even
/// where the step blocks beyond the reach of the code's own checks (in a
/// library's callback, in a file a library opens). The step's own checks
/// report first where they can; the watch is the bound behind them.
class LimitWatch {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~LimitWatch() = default;
    /// From now on the step ends at `ends`, and `failure` is then its
    /// final text, as the caller would report it.
    virtual void limit(Clock::time_point ends, const Error& failure) = 0;
    /// The same failure, ending later: a limit counted from the last data.
    virtual void postpone(Clock::time_point ends) = 0;
};

}  // namespace registration
