// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The clock of one transfer, driven by a fake clock: which limit runs out,
// and when, for each stage the connection can be in.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "shell/transfer_clock.h"
#include "shell/transport_limits.h"

namespace {

using namespace std::chrono_literals;
using registration::LimitReached;
using registration::TransferClock;
using registration::TransportSettings;
using std::chrono::milliseconds;

/// Time that moves only when told; starts at an arbitrary point.
struct FakeClock {
    TransferClock::Clock::time_point current = TransferClock::Clock::time_point(1000h);
    TransferClock::Now source() {
        // The lambda points back at this object, so the FakeClock must outlive the TransferClock
        // made from it and stay where it is; moving `current` is then seen at the clock's next
        // reading.
        return [this] { return current; };
    }
};

/// A clock with the limits the command runs with; a deadline only where a
/// row sets one.
TransferClock commandClock(bool tls, std::optional<milliseconds> deadlineAfter, FakeClock& clock) {
    std::optional<TransferClock::Clock::time_point> deadline;
    if (deadlineAfter) {
        // The deadline is a point in time, taken from the fake clock as it stands now: call this
        // before moving the time, or the deadline moves with it.
        deadline = clock.current + *deadlineAfter;
    }
    return TransferClock(TransportSettings{}, tls, deadline, clock.source());
}

// Each event stands for one of the clock's note calls, made in the loop below.
enum class Event { TcpUp, RequestStarted, Data };
struct Step {
    milliseconds at;  ///< since the transfer started
    Event event;
};

TEST(TransferClock, SaysWhichLimitHasRunOut) {
    struct Row {
        const char* name;
        bool tls;
        std::optional<milliseconds> deadlineAfter;
        std::vector<Step> steps;
        milliseconds checkAt;
        LimitReached expected;
    };
    // A limit counts as reached at its exact length: 29,999 ms is still inside the connect limit,
    // 30 s is not. Each stage has its own starting point: TCP up at 29 s puts the handshake's end
    // at 29 + 10 = 39 s, and a last byte at 100 s puts the stall's end at 100 + 300 = 400 s. Where
    // two limits have run out together the deadline is the one named, as at 15 s with TCP up at 5
    // s and a deadline of 12 s.
    const Row rows[] = {
        {"still connecting just inside 30 s", true, {}, {}, 29'999ms, LimitReached::None},
        {"connecting for 30 s", true, {}, {}, 30s, LimitReached::Connect},
        {"TCP up late: the connect limit no longer counts", true, {}, {{29s, Event::TcpUp}}, 38s, LimitReached::None},
        {"handshake counted from TCP up, not from the start",
         true,
         {},
         {{29s, Event::TcpUp}},
         39s,
         LimitReached::TlsHandshake},
        {"handshake just inside 10 s", true, {}, {{1s, Event::TcpUp}}, 10'999ms, LimitReached::None},
        {"a second TCP up does not restart the handshake",
         true,
         {},
         {{1s, Event::TcpUp}, {5s, Event::TcpUp}},
         11s,
         LimitReached::TlsHandshake},
        {"plain http has no handshake limit", false, {}, {{1s, Event::TcpUp}}, 1h, LimitReached::None},
        {"plain http still has the connect limit", false, {}, {}, 30s, LimitReached::Connect},
        {"request under way: connect and handshake no longer count",
         true,
         {},
         {{1s, Event::TcpUp}, {2s, Event::RequestStarted}, {2s, Event::Data}},
         301s,
         LimitReached::None},
        {"no byte for the stall limit",
         true,
         {},
         {{2s, Event::RequestStarted}, {2s, Event::Data}},
         302s,
         LimitReached::Stall},
        {"a byte restarts the stall limit",
         true,
         {},
         {{2s, Event::RequestStarted}, {2s, Event::Data}, {100s, Event::Data}},
         399s,
         LimitReached::None},
        {"silence after the last byte",
         true,
         {},
         {{2s, Event::RequestStarted}, {2s, Event::Data}, {100s, Event::Data}},
         400s,
         LimitReached::Stall},
        {"silence counts from the start when no byte moved",
         true,
         {},
         {{1s, Event::RequestStarted}},
         300s,
         LimitReached::Stall},
        {"bytes of the handshake do not stop its limit",
         true,
         {},
         {{1s, Event::TcpUp}, {5s, Event::Data}},
         11s,
         LimitReached::TlsHandshake},
        {"deadline not yet passed", true, 5s, {}, 4'999ms, LimitReached::None},
        {"deadline while connecting", true, 5s, {}, 5s, LimitReached::Deadline},
        {"deadline before the handshake limit", true, 12s, {{5s, Event::TcpUp}}, 15s, LimitReached::Deadline},
        {"deadline before the connect limit", true, 30s, {}, 30s, LimitReached::Deadline},
        {"deadline inside the answer",
         true,
         20s,
         {{1s, Event::RequestStarted}, {19s, Event::Data}},
         20s,
         LimitReached::Deadline},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeClock time;
        const auto start = time.current;
        TransferClock clock = commandClock(row.tls, row.deadlineAfter, time);
        // The time is set before each note, because the clock stamps an event with the time it
        // reads then. Steps must be listed in the order they happen.
        for (const Step& step : row.steps) {
            time.current = start + step.at;
            switch (step.event) {
                case Event::TcpUp: clock.noteTcpConnected(); break;
                case Event::RequestStarted: clock.noteRequestStarted(); break;
                case Event::Data: clock.noteData(); break;
            }
        }
        time.current = start + row.checkAt;
        // The clock is asked only once, at the end, so the answer has to come from the noted
        // events and the present time, not from earlier checks.
        EXPECT_EQ(clock.check(), row.expected);
    }
}

TEST(TransferClock, NamesEachLimitWithItsLength) {
    FakeClock time;
    TransportSettings limits;
    // Two limits differ from the built-in ones, which shows that the messages take their lengths
    // from the settings; the connect limit keeps its 30 s. Every length is written in
    // milliseconds, so 1 s reads as 1000 ms.
    limits.tlsHandshakeTimeout = 500ms;
    limits.stallTimeout = 1s;
    const TransferClock clock(limits, true, std::nullopt, time.source());
    EXPECT_EQ(clock.describe(LimitReached::Connect).message, "connection timed out after 30000 ms");
    EXPECT_EQ(clock.describe(LimitReached::TlsHandshake).message, "TLS handshake timeout after 500 ms");
    EXPECT_EQ(clock.describe(LimitReached::Stall).message, "no data from the server for 1000 ms");
    // This clock was given no deadline: the text depends on the limit asked about, not on the
    // clock's state, and it carries no length.
    EXPECT_EQ(clock.describe(LimitReached::Deadline).message, "context deadline exceeded");
}

// The limits the command runs with, as the README and the manual page
// state them.
TEST(TransferClock, TheCommandsLimitsAreTheDocumentedOnes) {
    // commandClock() uses the same default settings, so a changed default also shifts the times in
    // the table above.
    const TransportSettings builtIn;
    EXPECT_EQ(builtIn.connectTimeout, 30s);
    EXPECT_EQ(builtIn.tlsHandshakeTimeout, 10s);
    EXPECT_EQ(builtIn.stallTimeout, 5min);
    EXPECT_EQ(builtIn.keepAliveInterval, 30s);
}

TEST(TransferClock, TimeLeftUntilTheDeadline) {
    FakeClock time;
    const auto start = time.current;
    // No deadline gives no value at all, which a caller can tell from a deadline that is nearly
    // due.
    EXPECT_EQ(commandClock(true, std::nullopt, time).untilDeadline(), std::nullopt);

    // Made while the time is still `start`, so the deadline stays at start + 5 s for all the
    // checks below.
    const TransferClock clock = commandClock(true, 5s, time);
    time.current = start + 2s;
    EXPECT_EQ(clock.untilDeadline(), milliseconds(3000));
    // Rounded up: libcurl's timer must not fire before the deadline.
    time.current = start + 2s + std::chrono::microseconds(1);
    // 2,999.999 ms are left here; cutting off the fraction would give 2999.
    EXPECT_EQ(clock.untilDeadline(), milliseconds(3000));
    time.current = start + 4'998'999us;
    // 5,000,000 less 4,998,999 leaves 1,001 microseconds, which round up to 2 ms.
    EXPECT_EQ(clock.untilDeadline(), milliseconds(2));
    // Never zero, which libcurl would read as no limit at all.
    time.current = start + 5s;
    EXPECT_EQ(clock.untilDeadline(), milliseconds(1));
    time.current = start + 1h;
    // Long past the deadline the difference is negative, and the answer is still held at 1 ms.
    EXPECT_EQ(clock.untilDeadline(), milliseconds(1));
}

}  // namespace
