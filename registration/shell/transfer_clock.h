// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/error.h"
#include "shell/transport_limits.h"

namespace registration {

/// Which limit has run out.
enum class LimitReached { None, Connect, TlsHandshake, Stall, Deadline };

/// The clock of one transfer: told what the connection has reached and when
/// data moves, it says which limit (if any) has run out. It reads the time
/// only through the clock it is given, so that tests can drive it.
class TransferClock {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    /// Starts counting at once: the connect limit runs from here. The
    /// handshake limit holds only for a TLS connection (`tls`); the
    /// context's `deadline`, if it has one, holds throughout.
    TransferClock(const TransportSettings& limits, bool tls, std::optional<Clock::time_point> deadline,
                  Now now = &Clock::now);

    /// The TCP connection stands: the handshake limit runs from here. Only
    /// the first call counts.
    void noteTcpConnected();
    /// The request has started to go out, on a new connection or a reused
    /// one: from here on only silence and the deadline count.
    void noteRequestStarted();
    /// A byte went out or came in.
    void noteData();

    bool tcpConnected() const { return tcpConnectedAt_.has_value(); }
    const TransportSettings& limits() const { return limits_; }
    /// When the connect limit runs out.
    Clock::time_point connectEnds() const { return started_ + limits_.connectTimeout; }
    /// When the handshake limit runs out: unset before the TCP connection
    /// stands, and for a connection without TLS.
    std::optional<Clock::time_point> handshakeEnds() const;
    /// When the stall limit runs out, counted from the last data.
    Clock::time_point silenceEnds() const { return lastData_ + limits_.stallTimeout; }
    bool requestStarted() const { return requestStarted_; }

    /// The limit that has run out by now, the deadline first.
    LimitReached check() const;
    /// The failure for `limit`, naming the limit's length; no text for None.
    Error describe(LimitReached limit) const;
    /// What is left until the deadline, at least a millisecond; unset when
    /// there is no deadline.
    std::optional<std::chrono::milliseconds> untilDeadline() const;

private:
    TransportSettings limits_;
    bool tls_;
    std::optional<Clock::time_point> deadline_;
    Now now_;
    Clock::time_point started_;
    Clock::time_point lastData_;
    std::optional<Clock::time_point> tcpConnectedAt_;
    bool requestStarted_ = false;
};

}  // namespace registration
