// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>

#include "core/limit_watch.h"

namespace registration {

/// The time limits of one exchange that its caller may set. The defaults
/// are those the command runs with.
struct TransportSettings {
    /// Name resolution and TCP connect.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    /// The TLS handshake, counted from the moment the TCP connection stands
    /// (through a proxy's tunnel, from the proxy's answer).
    std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
    /// Interval of the TCP keep-alive probes.
    std::chrono::seconds keepAliveInterval{30};
    /// The longest time without a byte of the answer before giving up; in
    /// place of no limit at all on a server that accepted and went silent.
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
    /// Told of each limit as it begins (see LimitWatch); none when null.
    LimitWatch* watch = nullptr;
};

/// How long after one of the limits above its watch ends the run, so that
/// the transfer's own check reports first, with the same text.
constexpr std::chrono::milliseconds kWatchGrace{1000};

/// The largest bundle read: far more than any real one (the system's is
/// some hundred KiB), so that an endless pipe or a huge file ends in a
/// failure, not in exhausted memory.
constexpr std::size_t kLargestBundle = std::size_t{64} << 20;

/// The longest wait for the network before the transfer's clock is looked
/// at again: how late past a limit the transfer may end.
constexpr std::chrono::milliseconds kClockLook{50};

/// How long after the context's deadline libcurl's own overall limit falls,
/// so that the deadline is what is reported.
constexpr std::chrono::milliseconds kDeadlineBackstop{1000};

/// The idle connections kept for the next request of the exchange (a
/// redirect to the same server reuses its connection).
constexpr long kKeptConnections = 2;

/// The longest a kept connection waits idle before it is closed rather
/// than reused.
constexpr std::chrono::seconds kKeptConnectionMaxAge{90};

}  // namespace registration
