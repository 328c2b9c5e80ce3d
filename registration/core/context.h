// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

#include "core/failure_text.h"

namespace registration {

/// The cancellation context an exchange is bound to. A default-made context
/// has no deadline and is never cancelled; library callers may pass a stop
/// token, a deadline, or both. Cancellation or a passed deadline ends the
/// exchange in flight as a transport failure.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    Context() = default;
    explicit Context(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt)
        : stop_(std::move(stop)), deadline_(deadline) {}
    explicit Context(Clock::time_point deadline) : deadline_(deadline) {}

    /// Why the context is done ("context canceled", "context deadline
    /// exceeded"), or nothing while it still runs.
    std::optional<Error> doneReason() const {
        if (stop_.stop_requested()) {
            return contextCanceled();
        }
        if (deadline_ && Clock::now() >= *deadline_) {
            return deadlineExceeded();
        }
        return std::nullopt;
    }

    std::optional<Clock::time_point> deadline() const { return deadline_; }

private:
    std::stop_token stop_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace registration
