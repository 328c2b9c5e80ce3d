// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "process/watchdog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <memory>

#include <poll.h>
#include <unistd.h>

// glibc before 2.35 names the member only through its union.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace registration {

void dieOfBrokenPipe() {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);  // not reached
}

namespace {

using Nanoseconds = std::int64_t;
static_assert(std::atomic<Nanoseconds>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the handler reads these while the main thread may be writing them");

/// Room before a line's message for its date, "YYYY/MM/DD HH:MM:SS ", so
/// that date and message leave in one write request.
constexpr std::size_t kStampRoom = 32;

/// How long the handler's own write may take before a second expiry ends
/// the process without it: a standard error that takes nothing must not
/// hold the run.
constexpr Nanoseconds kWriteBound = 10'000'000'000;

/// A step's failure line, kStampRoom bytes from `text` on, the line feed
/// included.
struct Line {
    char* text = nullptr;
    std::size_t size = 0;
};

/// All that the handler reads, constant-initialised, since the timer is
/// armed before any constructor runs. The main thread composes a line in
/// the slot that is not active, then makes it active: the handler, which
/// interrupts that thread, sees one whole line or the other.
struct State {
    timer_t timer{};
    bool started = false;
    std::array<Line, 2> lines{};
    std::atomic<int> active{0};
    std::array<std::unique_ptr<char[]>, 2> owned{};
    /// CLOCK_MONOTONIC, as std::chrono::steady_clock.
    std::atomic<Nanoseconds> ends{0};
    /// -1 while an expiry writes the step's line; else the status it ends
    /// the process with, silently.
    std::atomic<int> silentStatus{-1};
    std::atomic<bool> local{false};
    std::atomic<long> utcOffset{0};
    /// The start-up's line, whose text lives for the whole run.
    std::array<char, 256> startLine{};
};
constinit State state;

Nanoseconds nanoseconds(LimitWatch::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Nanoseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void armAt(Nanoseconds at) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
        when.it_value.tv_nsec = 1;  // zero would disarm it
    }
    ::timer_settime(state.timer, TIMER_ABSTIME, &when, nullptr);
}

/// Writes `value` in decimal, at least `width` digits, ending at `end`;
/// returns where it begins.
char* putNumber(char* end, long long value, int width) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
        --width;
    } while (value > 0 || width > 0);
    return end;
}

/// Writes the date and time `seconds` after the epoch, "YYYY/MM/DD
/// HH:MM:SS ", so that it ends at `end`; returns where it begins. The
/// civil date from a day count, as in Howard Hinnant's days_from_civil
/// inverse: no table, no zone file, no lock.
char* putStamp(char* end, long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char* at = end;
    *--at = ' ';
    at = putNumber(at, rest % 60, 2);
    *--at = ':';
    at = putNumber(at, rest / 60 % 60, 2);
    *--at = ':';
    at = putNumber(at, rest / 3600, 2);
    *--at = ' ';
    at = putNumber(at, day, 2);
    *--at = '/';
    at = putNumber(at, month, 2);
    *--at = '/';
    return putNumber(at, std::max(year, 0LL), 4);
}

void writeWhole(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, size);
        if (written > 0) {
            text += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            pollfd writable{STDERR_FILENO, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (written < 0 && errno == EPIPE) {
            dieOfBrokenPipe();
        } else {
            return;
        }
    }
}

/// Allowed only what a signal handler may do: it can interrupt the main
/// thread anywhere, inside malloc or a library's lock included.
void onExpiry(int) {
    const int saved = errno;
    const Nanoseconds now = monotonicNow();
    if (const Nanoseconds ends = state.ends.load(); now < ends) {
        armAt(ends);  // postponed since it was armed
        errno = saved;
        return;
    }
    if (const int status = state.silentStatus.exchange(1); status >= 0) {
        ::_exit(status);
    }
    armAt(now + kWriteBound);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const long offset = state.local.load() ? state.utcOffset.load() : 0;
    const Line line = state.lines[static_cast<std::size_t>(state.active.load())];
    char* const message = line.text + kStampRoom;
    char* const begins = putStamp(message, static_cast<long long>(wall.tv_sec) + offset);
    writeWhole(begins, static_cast<std::size_t>(message - begins) + line.size);
    ::_exit(1);
}

/// The zone's offset at `ends`, for a line dated then.
void prepareOffset(LimitWatch::Clock::time_point ends) {
    if (!state.local.load()) {
        return;
    }
    const auto wall = std::chrono::system_clock::now() + (ends - LimitWatch::Clock::now());
    const std::time_t at = std::chrono::system_clock::to_time_t(wall);
    std::tm broken{};
    if (localtime_r(&at, &broken) != nullptr) {
        state.utcOffset.store(broken.tm_gmtoff);
    }
}

/// Copies `message` after the stamp's room, with a line feed unless it
/// ends with one; gives the line's size from the message on.
std::size_t compose(char* into, std::string_view message) {
    char* end = std::copy(message.begin(), message.end(), into + kStampRoom);
    if (!message.ends_with('\n')) {
        *end++ = '\n';
    }
    return static_cast<std::size_t>(end - (into + kStampRoom));
}

}  // namespace

Watchdog& Watchdog::process() {
    static constinit Watchdog watchdog;
    return watchdog;
}

int Watchdog::start(Clock::time_point ends, std::string_view failure) {
    struct sigaction expiry = {};
    expiry.sa_handler = onExpiry;
    // A second expiry interrupts the handler's own write, should that block;
    // an early one, which only re-arms, lets the call it interrupted go on.
    expiry.sa_flags = SA_NODEFER | SA_RESTART;
    sigemptyset(&expiry.sa_mask);
    if (::sigaction(SIGALRM, &expiry, nullptr) != 0) {
        return errno;
    }
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (const int error = ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr); error != 0) {
        return error;
    }
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event.sigev_notify_thread_id = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &state.timer) != 0) {
        return errno;
    }
    failure = failure.substr(0, state.startLine.size() - kStampRoom - 1);
    state.lines[0] = {state.startLine.data(), compose(state.startLine.data(), failure)};
    state.active.store(0);
    state.ends.store(nanoseconds(ends));
    state.started = true;
    armAt(nanoseconds(ends));
    return 0;
}

void Watchdog::zoneLoaded() {
    if (!state.started) {
        return;
    }
    state.local.store(true);
    prepareOffset(Clock::time_point(std::chrono::nanoseconds(state.ends.load())));
}

void Watchdog::limit(Clock::time_point ends, const Error& failure) {
    if (!state.started) {
        return;
    }
    const int next = 1 - state.active.load();
    const std::size_t room = kStampRoom + failure.message.size() + 1;
    auto& owned = state.owned[static_cast<std::size_t>(next)];
    owned = std::make_unique_for_overwrite<char[]>(room);
    state.lines[static_cast<std::size_t>(next)] = {owned.get(), compose(owned.get(), failure.message)};
    prepareOffset(ends);
    // The end first, then the line: an expiry in between finds the new end
    // not yet reached, and waits for it.
    state.ends.store(nanoseconds(ends));
    state.active.store(next);
    state.silentStatus.store(-1);
    armAt(nanoseconds(ends));
}

void Watchdog::postpone(Clock::time_point ends) {
    // The timer stays where it was; an expiry before the new end re-arms
    // it, so that a limit counted from the last byte costs one store.
    state.ends.store(nanoseconds(ends));
}

void Watchdog::ending(Clock::time_point ends, int status) {
    if (!state.started) {
        return;
    }
    // The end first: an expiry of the step before, in between, then waits
    // for the new end instead of ending the run without its line.
    state.ends.store(nanoseconds(ends));
    state.silentStatus.store(status);
    armAt(nanoseconds(ends));
}

}  // namespace registration
