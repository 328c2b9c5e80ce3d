// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The run's watchdog, in a child process of its own for each case: it
// ends a step that outlives its limit wherever the process is blocked,
// with exactly that step's line, dated; it ends the run's own ending
// without a word; its handler allocates nothing; a standard error that
// takes nothing cannot hold it.

#include "process/watchdog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"

/// Set in a child once the watchdog is armed: from then on an allocation
/// ends the child by SIGABRT, so that one made by the handler shows.
bool allocationForbidden = false;

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);

void* malloc(std::size_t size) {
    if (allocationForbidden) {
        std::abort();
    }
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    if (allocationForbidden) {
        std::abort();
    }
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    if (allocationForbidden) {
        std::abort();
    }
    return __libc_realloc(memory, size);
}
}
#endif

namespace registration {
namespace {

using namespace std::chrono_literals;
using Clock = LimitWatch::Clock;

struct Ended {
    std::string err;
    int status = -1;  ///< -1 unless it exited
    int signal = 0;
    std::chrono::nanoseconds took{};
};

/// Runs `scenario` in a child whose standard error is a pipe read here,
/// and how the child ended. The child never returns from `scenario` on
/// its own: it blocks until the watchdog ends it.
Ended inChild(const std::function<void()>& scenario, bool readError = true) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        scenario();
        ::_exit(99);  // the watchdog did not end it
    }
    ::close(ends[1]);
    Ended ended;
    char buffer[4096];
    for (ssize_t got; readError && (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            ended.err.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ended.took = Clock::now() - started;
    ::close(ends[0]);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ended;
}

/// Blocks for ever where nothing of the program's own can look at a clock:
/// in a read of a pipe that no one writes to.
[[noreturn]] void blockInARead() {
    int ends[2];
    if (::pipe(ends) != 0) {
        ::_exit(98);
    }
    char byte = 0;
    while (::read(ends[0], &byte, 1) != 0 || errno == EINTR) {
    }
    ::_exit(98);
}

void startOrExit(Clock::duration limit, std::string_view failure) {
    if (Watchdog::process().start(Clock::now() + limit, failure) != 0) {
        ::_exit(97);
    }
}

/// Loads a zone five hours east of UTC and tells the watchdog.
void inZoneFiveHoursEast() {
    ::setenv("TZ", "XST-5", 1);
    ::tzset();
    Watchdog::process().zoneLoaded();
}

/// The message of a dated line, checking the date: UTC, or `offset`
/// seconds east of it, within the minute around now.
std::string undated(const std::string& line, long offset) {
    static const std::regex kLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ([^]*))");
    std::smatch parts;
    if (!std::regex_match(line, parts, kLine)) {
        ADD_FAILURE() << "not a dated line: \"" << line << "\"";
        return line;
    }
    std::tm fields{};
    fields.tm_year = std::stoi(parts[1]) - 1900;
    fields.tm_mon = std::stoi(parts[2]) - 1;
    fields.tm_mday = std::stoi(parts[3]);
    fields.tm_hour = std::stoi(parts[4]);
    fields.tm_min = std::stoi(parts[5]);
    fields.tm_sec = std::stoi(parts[6]);
    const std::time_t dated = ::timegm(&fields) - offset;
    EXPECT_LE(std::abs(dated - std::time(nullptr)), 60) << line;
    return parts[7];
}

TEST(Watchdog, EndsAStepBlockedWhereNoCheckOfItsOwnLooksWithThatStepsLine) {
    struct Row {
        const char* name;
        std::function<void()> scenario;
        std::string message;
        long offset;
    };
    const Row rows[] = {
        {"the first step, before the zone is loaded: UTC",
         [] {
             startOrExit(50ms, "start-up timed out after 10000 ms");
             blockInARead();
         },
         "start-up timed out after 10000 ms\n", 0},
        {"a later step, its text composed when it began, in local time",
         [] {
             startOrExit(1h, "not this one");
             inZoneFiveHoursEast();
             Watchdog::process().limit(Clock::now() + 1h, Error{"nor this one"});
             Watchdog::process().limit(Clock::now() + 50ms,
                                       Error{"Post https://a.test/api/v1/apps: connection timed out"});
             blockInARead();
         },
         "Post https://a.test/api/v1/apps: connection timed out\n", 5 * 3600},
        {"a text that ends with its own line feed gets no other",
         [] {
             startOrExit(1h, "");
             Watchdog::process().limit(Clock::now() + 50ms, Error{"bad request: 500 x: two\nlines\n"});
             blockInARead();
         },
         "bad request: 500 x: two\nlines\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Ended ended = inChild(row.scenario);
        EXPECT_EQ(ended.status, 1) << ended.err;
        EXPECT_EQ(undated(ended.err, row.offset), row.message);
    }
}

TEST(Watchdog, APostponedEndIsWaitedFor) {
    const Ended ended = inChild([] {
        startOrExit(1h, "");
        Watchdog::process().limit(Clock::now() + 50ms, Error{"silent"});
        // Postponed past the first expiry: the handler finds the end not
        // yet reached and waits again.
        Watchdog::process().postpone(Clock::now() + 400ms);
        blockInARead();
    });
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(undated(ended.err, 0), "silent\n");
    EXPECT_GE(ended.took, 400ms);
}

TEST(Watchdog, TheRunsOwnEndingEndsWithItsStatusAndNoWord) {
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        const Ended ended = inChild([status] {
            startOrExit(1h, "start-up");
            Watchdog::process().ending(Clock::now() + 50ms, status);
            blockInARead();
        });
        EXPECT_EQ(ended.status, status);
        EXPECT_EQ(ended.err, "");
    }
}

TEST(Watchdog, TheHandlerAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime owns the allocator, which this test replaces";
#else
    const Ended ended = inChild([] {
        startOrExit(1h, "");
        inZoneFiveHoursEast();
        Watchdog::process().limit(Clock::now() + 50ms, Error{"no memory needed"});
        allocationForbidden = true;
        blockInARead();
    });
    EXPECT_EQ(ended.signal, 0) << "SIGABRT: the handler allocated";
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(undated(ended.err, 5 * 3600), "no memory needed\n");
#endif
}

TEST(Watchdog, AStandardErrorThatTakesNothingCannotHoldIt) {
    // A pipe that is never read, filled first: the handler's write blocks
    // until its own bound ends the process, with the step's status.
    const Ended ended = inChild(
        [] {
            const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
            ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
            const std::string fill(4096, 'x');
            while (::write(STDERR_FILENO, fill.data(), fill.size()) > 0) {
            }
            ::fcntl(STDERR_FILENO, F_SETFL, flags);
            startOrExit(50ms, "start-up");
            blockInARead();
        },
        false);
    EXPECT_EQ(ended.status, 1);
    EXPECT_GE(ended.took, 10s) << "the write's bound";
}

TEST(Watchdog, AStandardErrorWhoseReaderIsGoneEndsItBySigpipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const Ended ended = inChild(
        [&ends] {
            ::dup2(ends[1], STDERR_FILENO);
            // Even when ignored at start, as every write of the command's.
            ::signal(SIGPIPE, SIG_IGN);
            startOrExit(50ms, "start-up");
            blockInARead();
        },
        false);
    ::close(ends[1]);
    EXPECT_EQ(ended.signal, SIGPIPE);
}

}  // namespace
}  // namespace registration
