// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "shell/transfer_clock.h"

#include <algorithm>
#include <utility>

#include "core/failure_text.h"

namespace registration {

// Judges a transfer by its stage (connecting, TLS handshake, request under way), each with its own
// limit, beneath a deadline that spans them all. The note methods record progress, and check()
// compares the present time with what they recorded, changing nothing itself. Members are
// initialised in declaration order, so now_ is ready when started_ calls it.
TransferClock::TransferClock(const TransportSettings& limits, bool tls, std::optional<Clock::time_point> deadline,
                             Now now)
    : limits_(limits), tls_(tls), deadline_(deadline), now_(std::move(now)), started_(now_()), lastData_(started_) {}

void TransferClock::noteTcpConnected() {
    if (!tcpConnectedAt_) {
        tcpConnectedAt_ = now_();
    }
}

void TransferClock::noteRequestStarted() { requestStarted_ = true; }

void TransferClock::noteData() { lastData_ = now_(); }

LimitReached TransferClock::check() const {
    const auto now = now_();
    if (deadline_ && now >= *deadline_) {
        return LimitReached::Deadline;
    }
    // Tested before the connect stage, since a reused connection may start a request with no TCP
    // connect noted. With a stall limit of 300 s and data last seen at 10 s, Stall is reported
    // from 310 s on.
    if (requestStarted_) {
        return now - lastData_ >= limits_.stallTimeout ? LimitReached::Stall : LimitReached::None;
    }
    if (!tcpConnectedAt_) {
        return now - started_ >= limits_.connectTimeout ? LimitReached::Connect : LimitReached::None;
    }
    // Without TLS, only the deadline applies between the TCP connection and the request's start.
    if (tls_ && now - *tcpConnectedAt_ >= limits_.tlsHandshakeTimeout) {
        return LimitReached::TlsHandshake;
    }
    return LimitReached::None;
}

std::optional<TransferClock::Clock::time_point> TransferClock::handshakeEnds() const {
    if (!tls_ || !tcpConnectedAt_) {
        return std::nullopt;
    }
    return *tcpConnectedAt_ + limits_.tlsHandshakeTimeout;
}

Error TransferClock::describe(LimitReached limit) const {
    switch (limit) {
        case LimitReached::Connect: return connectTimedOut(limits_.connectTimeout);
        case LimitReached::TlsHandshake: return handshakeTimedOut(limits_.tlsHandshakeTimeout);
        case LimitReached::Stall: return serverSilent(limits_.stallTimeout);
        case LimitReached::Deadline: return deadlineExceeded();
        case LimitReached::None: break;
    }
    return Error{};
}

// With 2.3 ms left this gives 3 ms; a passed deadline gives 1 ms, since libcurl takes a timeout of
// zero as no limit.
std::optional<std::chrono::milliseconds> TransferClock::untilDeadline() const {
    if (!deadline_) {
        return std::nullopt;
    }
    // Rounded up, so that libcurl's own timer cannot fire before the
    // deadline has passed.
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now_()));
}

}  // namespace registration
