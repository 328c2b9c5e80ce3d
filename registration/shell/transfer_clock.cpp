// SPDX-License-Identifier: Apache-2.0
#include "shell/transfer_clock.h"

#include <algorithm>
#include <utility>

namespace registration {
namespace {

std::string milliseconds(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

}  // namespace

TransferClock::TransferClock(TransferLimits limits, Now now)
    : limits_(limits), now_(std::move(now)), started_(now_()), lastData_(started_) {}

void TransferClock::noteTcpConnected() {
    if (!tcpConnectedAt_) {
        tcpConnectedAt_ = now_();
    }
}

void TransferClock::noteRequestStarted() { requestStarted_ = true; }

void TransferClock::noteData() { lastData_ = now_(); }

LimitReached TransferClock::check() const {
    const auto now = now_();
    if (limits_.deadline && now >= *limits_.deadline) {
        return LimitReached::Deadline;
    }
    if (requestStarted_) {
        return now - lastData_ >= limits_.stall ? LimitReached::Stall : LimitReached::None;
    }
    if (!tcpConnectedAt_) {
        return now - started_ >= limits_.connect ? LimitReached::Connect : LimitReached::None;
    }
    if (limits_.tlsHandshake && now - *tcpConnectedAt_ >= *limits_.tlsHandshake) {
        return LimitReached::TlsHandshake;
    }
    return LimitReached::None;
}

std::string TransferClock::describe(LimitReached limit) const {
    switch (limit) {
        case LimitReached::Connect: return "connection timed out after " + milliseconds(limits_.connect);
        case LimitReached::TlsHandshake:
            return "TLS handshake timeout after " +
                   milliseconds(limits_.tlsHandshake.value_or(std::chrono::milliseconds{}));
        case LimitReached::Stall: return "no data from the server for " + milliseconds(limits_.stall);
        case LimitReached::Deadline: return "context deadline exceeded";
        case LimitReached::None: break;
    }
    return {};
}

std::optional<std::chrono::milliseconds> TransferClock::untilDeadline() const {
    if (!limits_.deadline) {
        return std::nullopt;
    }
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*limits_.deadline - now_()));
}

}  // namespace registration
