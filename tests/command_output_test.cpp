// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// The command's output lines: the date stamp, the failure line and the
// credential lines byte for byte, each checked for its write requests on a
// socket that keeps them apart, and the system's reason when one fails;
// writes to a full non-blocking pipe; the process set-up; a std::bad_alloc
// that comes without the new handler; and the command's own failure texts.

#include "process/command_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "process/process_setup.h"
#include "process/watchdog.h"
#include "support/threadsafe_death_tests.h"

namespace registration {

/// What ScriptedWrites sets for the write() and poll() at the end of this
/// file, and what it counts of the writes on `watched`: those that found no
/// room (EAGAIN).
struct WriteSeam {
    std::atomic<int> fd{-1};
    std::atomic<long> limit{0};
    std::atomic<long> refusals{0};      ///< writes on `fd` refused with EAGAIN first
    std::atomic<long> pollFailures{0};  ///< polls of `fd` that fail first, with pollErrno
    std::atomic<int> pollErrno{0};
    std::atomic<int> watched{-1};
    std::atomic<long> refused{0};
};
WriteSeam writeSeam;

namespace {

// Referring to prepareProcess brings its file, and the static set-up in
// it, into this program as main's call does into the command's; kept in
// the object although nothing reads it.
[[gnu::used]] Result<void> (*const processSetupLinked)() = &prepareProcess;
// Built with the default priority, after the process set-up.
const std::new_handler handlerSeenByStaticObjects = std::get_new_handler();
// The set-up arms the start-up's bound, which a command lifts when its
// first connection begins; this program makes none, and outlives it on a
// slow machine.
[[maybe_unused]] const bool startUpBoundLifted = [] {
    Watchdog::process().ending(Watchdog::Clock::now() + std::chrono::hours(24), 1);
    return true;
}();

TEST(ProcessSetup, TheNewHandlerIsInPlaceBeforeOtherStaticObjects) {
    EXPECT_EQ(handlerSeenByStaticObjects, &reportOutOfMemory);
}

/// Starts as a command started with SIGPIPE blocked and pending, reports
/// whether the set-up left it pending, then writes to a broken pipe.
[[noreturn]] void setUpWithSigpipePendingThenBreakAPipe() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::raise(SIGPIPE);
    static_cast<void>(prepareProcess());
    sigset_t pending;
    sigpending(&pending);
    std::fprintf(stderr, "set up, SIGPIPE pending: %d\n", sigismember(&pending, SIGPIPE));
    std::array<int, 2> ends{};
    if (pipe(ends.data()) == 0) {
        close(ends[0]);
        static_cast<void>(writeAll(ends[1], "x"));
    }
    _exit(3);
}

/// A SIGPIPE blocked and pending when the command starts comes from no
/// write of the run's: the set-up discards it, and a broken pipe after it
/// still ends the process by SIGPIPE.
TEST(ProcessSetup, ASigpipePendingAtStartIsDiscarded) {
    EXPECT_EXIT(setUpWithSigpipePendingThenBreakAPipe(), testing::KilledBySignal(SIGPIPE),
                "set up, SIGPIPE pending: 0\n");
}

/// Set up from SIGPIPE's default action, as a command mostly starts, then
/// writes to a socket whose peer is gone.
[[noreturn]] void setUpThenWriteToAClosedPeer() {
    std::signal(SIGPIPE, SIG_DFL);
    if (const auto ready = prepareProcess(); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().message.c_str());
        _exit(2);
    }
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
        _exit(3);
    }
    close(ends[1]);
    const bool broken = ::write(ends[0], "x", 1) < 0 && errno == EPIPE;
    std::fprintf(stderr, "%s, still running\n", broken ? "EPIPE" : "no EPIPE");
    _exit(0);
}

/// A peer's closed socket cannot end the process: after the set-up a write
/// to it fails with EPIPE, for the exchange to report.
TEST(ProcessSetup, AWriteToASocketWhosePeerIsGoneFailsWithEpipe) {
    EXPECT_EXIT(setUpThenWriteToAClosedPeer(), testing::ExitedWithCode(0), "^EPIPE, still running\n$");
}

std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return fields;
}

TEST(Timestamp, YearToFourDigitsAtLeastTheRestToTwo) {
    struct Row {
        const char* name;
        std::tm local;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"every field padded", brokenDown(987, 3, 7, 9, 5, 3), "0987/03/07 09:05:03 "},
        {"no field padded", brokenDown(2026, 12, 31, 23, 59, 59), "2026/12/31 23:59:59 "},
        {"first of January, midnight", brokenDown(2027, 1, 1, 0, 0, 0), "2027/01/01 00:00:00 "},
        {"year zero", brokenDown(0, 6, 15, 12, 30, 45), "0000/06/15 12:30:45 "},
        {"a one-digit year", brokenDown(7, 10, 10, 10, 10, 10), "0007/10/10 10:10:10 "},
        {"a five-digit year is not cut", brokenDown(10000, 2, 29, 1, 2, 3), "10000/02/29 01:02:03 "},
        {"a leap second", brokenDown(2016, 12, 31, 23, 59, 60), "2016/12/31 23:59:60 "},
        {"a year before the era, its minus sign among the four", brokenDown(-5, 1, 2, 3, 4, 5), "-005/01/02 03:04:05 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Timestamp::of(row.local).text(), row.expected);
    }
}

/// A descriptor that keeps each write request apart: what `write` sends to
/// it comes back as one string per request.
std::vector<std::string> writeRequests(const std::function<void(int fd)>& write) {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends.data()) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return {};
    }
    write(ends[0]);
    close(ends[0]);
    std::vector<std::string> requests;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = recv(ends[1], buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        requests.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    close(ends[1]);
    return requests;
}

TEST(FailureLine, StampMessageAndOneLineFeedInOneRequest) {
    const Timestamp stamp = Timestamp::of(brokenDown(2026, 3, 7, 9, 5, 3));
    struct Row {
        const char* name;
        std::string message;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"a line feed is added", "post https://h/api/v1/apps: refused",
         "2026/03/07 09:05:03 post https://h/api/v1/apps: refused\n"},
        {"a closing line feed is not doubled", "bad request\n", "2026/03/07 09:05:03 bad request\n"},
        {"an empty message", "", "2026/03/07 09:05:03 \n"},
        {"a message of one line feed", "\n", "2026/03/07 09:05:03 \n"},
        {"inner line feeds stay", "first\nsecond", "2026/03/07 09:05:03 first\nsecond\n"},
        {"inner and closing line feeds stay", "a\n\nb\n", "2026/03/07 09:05:03 a\n\nb\n"},
        {"no format directives", "100% %s%n", "2026/03/07 09:05:03 100% %s%n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeRequests([&](int fd) { writeFailureLine(fd, stamp, row.message); }),
                  std::vector<std::string>{row.expected});
    }
}

TEST(CredentialLines, BothLinesByteForByteOneRequestEach) {
    struct Row {
        const char* name;
        std::string clientId;
        std::string clientSecret;
        std::string idLine;
        std::string secretLine;
    };
    const std::vector<Row> rows = {
        {"plain values", "cid-1", "sec/ret+1", "client-id    : cid-1\n", "client-secret: sec/ret+1\n"},
        {"percent signs", "%s%n%d", "100%", "client-id    : %s%n%d\n", "client-secret: 100%\n"},
        {"blanks at both ends", " id ", "\tsecret  ", "client-id    :  id \n", "client-secret: \tsecret  \n"},
        {"an empty secret", "cid", "", "client-id    : cid\n", "client-secret: \n"},
        {"both empty", "", "", "client-id    : \n", "client-secret: \n"},
        {"a line feed inside a value", "a\nb", "c\n", "client-id    : a\nb\n", "client-secret: c\n\n"},
        {"a NUL byte", std::string("x\0y", 3), "s", std::string("client-id    : x\0y\n", 19), "client-secret: s\n"},
        {"an id far longer than the secret", std::string(5000, 'i'), "s",
         "client-id    : " + std::string(5000, 'i') + "\n", "client-secret: s\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RegisteredApplication application;
        application.id = "42";
        application.redirectUri = "urn:ietf:wg:oauth:2.0:oob";
        application.clientId = row.clientId;
        application.clientSecret = row.clientSecret;
        EXPECT_EQ(writeRequests([&](int fd) { EXPECT_EQ(writeCredentialLines(fd, application), 0); }),
                  (std::vector<std::string>{row.idLine, row.secretLine}));
    }
}

TEST(CredentialLines, AFailedWriteGivesTheSystemsReason) {
    struct Row {
        const char* name;
        const char* path;  // nullptr: a descriptor that is closed
        int flags;
        int expected;
    };
    const Row rows[] = {
        {"written whole", "/dev/null", O_WRONLY, 0},
        {"a full device", "/dev/full", O_WRONLY, ENOSPC},
        {"open only for reading", "/dev/null", O_RDONLY, EBADF},
        {"closed", nullptr, 0, EBADF},
    };
    RegisteredApplication application;
    application.clientId = "cid-1";
    application.clientSecret = "sec/ret+1";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int fd = -1;
        if (row.path != nullptr) {
            fd = open(row.path, row.flags | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
        } else {
            fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            close(fd);
        }
        EXPECT_EQ(writeCredentialLines(fd, application), row.expected) << std::strerror(row.expected);
        if (row.path != nullptr) {
            close(fd);
        }
    }
}

/// A pipe whose write end is non-blocking and whose reader, a thread, only
/// starts to drain it a little after it is started: until then a full pipe
/// stays full.
class DrainedPipe : public testing::Test {
protected:
    void SetUp() override {
        std::array<int, 2> ends{};
        ASSERT_EQ(pipe(ends.data()), 0) << std::strerror(errno);
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
        ASSERT_EQ(fcntl(writeEnd_, F_SETFL, fcntl(writeEnd_, F_GETFL) | O_NONBLOCK), 0) << std::strerror(errno);
    }

    void TearDown() override {
        writeSeam.watched = -1;
        closeWriteEnd();
        if (drainer_.joinable()) {
            drainer_.join();
        }
        close(readEnd_);
    }

    /// Writes bytes until the pipe takes no more; returns them.
    std::string fillToCapacity() {
        std::string written;
        const std::string chunk(4096, 'f');
        for (;;) {
            const ssize_t got = write(writeEnd_, chunk.data(), chunk.size());
            if (got < 0) {
                EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
                return written;
            }
            written.append(chunk, 0, static_cast<size_t>(got));
        }
    }

    /// Drains the pipe on a thread of its own, but only once this thread
    /// (the writer) has found no room and sleeps: that is, waits for room.
    /// A writer that never sleeps (a loop that tries again at once) is
    /// drained after kNeverSleeps all the same, and seen not to wait.
    void startDraining() {
        writeSeam.refused = 0;
        writeSeam.watched = writeEnd_;
        const pid_t writer = gettid();
        drainer_ = std::thread([this, writer] {
            const auto until = std::chrono::steady_clock::now() + kNeverSleeps;
            while (!(writeSeam.refused > 0 && stateOf(writer) == 'S') && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            refusedBeforeDrained_ = writeSeam.refused.load();
            writerWaited_ = writeSeam.refused > 0 && stateOf(writer) == 'S';
            std::array<char, 4096> buffer{};
            for (;;) {
                const ssize_t got = read(readEnd_, buffer.data(), buffer.size());
                if (got <= 0) {
                    return;
                }
                received_.append(buffer.data(), static_cast<size_t>(got));
            }
        });
    }

    /// Once the writer is done: everything came through, in order. Tens of
    /// kilobytes, so a mismatch is shown by its first differing byte.
    void expectReceived(const std::string& expected) {
        closeWriteEnd();
        drainer_.join();
        EXPECT_EQ(received_.size(), expected.size());
        const auto [got, wanted] = std::mismatch(received_.begin(), received_.end(), expected.begin(), expected.end());
        EXPECT_TRUE(got == received_.end() && wanted == expected.end())
            << "first difference at byte " << (got - received_.begin());
    }

    int writeEnd_ = -1;
    /// Set when the drainer began: whether the writer was seen waiting, and
    /// how many of its writes had found no room by then.
    std::atomic<bool> writerWaited_{false};
    std::atomic<long> refusedBeforeDrained_{0};

private:
    static constexpr auto kNeverSleeps = std::chrono::seconds(10);

    /// The scheduler's state of a thread of this process ('R', 'S', ...).
    static char stateOf(pid_t thread) {
        std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
    }

    void closeWriteEnd() {
        if (writeEnd_ >= 0) {
            close(writeEnd_);
            writeEnd_ = -1;
        }
    }

    int readEnd_ = -1;
    std::thread drainer_;
    std::string received_;
};

TEST_F(DrainedPipe, AFullPipeIsWaitedFor) {
    const std::string filler = fillToCapacity();
    ASSERT_FALSE(filler.empty());
    ASSERT_EQ(write(writeEnd_, "x", 1), -1) << "the pipe should be full";
    startDraining();
    const std::string line = "client-id    : waits for room\n";
    EXPECT_EQ(writeAll(writeEnd_, line), 0);
    expectReceived(filler + line);
    EXPECT_TRUE(writerWaited_) << "the writer never slept for room";
}

TEST_F(DrainedPipe, APartialWriteIsContinuedWithTheRest) {
    // One page of room, partly taken: a longer text goes in pieces.
    ASSERT_GT(fcntl(writeEnd_, F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
    const std::string before(1000, 'b');
    ASSERT_EQ(write(writeEnd_, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    std::string text;
    for (int i = 0; text.size() < 3 * 4096 + 123; ++i) {
        text += std::to_string(i) + ' ';
    }
    startDraining();
    EXPECT_EQ(writeAll(writeEnd_, text), 0);
    expectReceived(before + text);
    EXPECT_TRUE(writerWaited_) << "the writer never slept for room";
}

// The wait for room sleeps until there is room: the writer tries again once
// it is woken, where a loop that tried again at once would be refused
// over and over while the pipe stays full (and never sleep, so that the
// drainer holds it full until kNeverSleeps).
TEST_F(DrainedPipe, TheWaitForRoomIsNoBusyLoop) {
    const std::string filler = fillToCapacity();
    startDraining();
    EXPECT_EQ(writeAll(writeEnd_, "client-id    : after a wait\n"), 0);
    expectReceived(filler + "client-id    : after a wait\n");
    EXPECT_TRUE(writerWaited_) << "the writer never slept for room";
    EXPECT_EQ(refusedBeforeDrained_, 1) << "writes refused while the pipe stayed full";
}

/// Makes this binary's write() on one descriptor take at most `limit`
/// bytes a call, 0 for a write that takes nothing (as no real descriptor
/// does), after refusing the first `refusals` for want of room; and its
/// poll() of that descriptor fail `pollFailures` times with `pollErrno`
/// before it polls for real; for as long as it lives.
class ScriptedWrites {
public:
    ScriptedWrites(int fd, long limit, long refusals = 0, long pollFailures = 0, int pollErrno = 0) {
        writeSeam.limit = limit;
        writeSeam.refusals = refusals;
        writeSeam.pollFailures = pollFailures;
        writeSeam.pollErrno = pollErrno;
        writeSeam.fd = fd;
    }
    ~ScriptedWrites() { writeSeam.fd = -1; }
    ScriptedWrites(const ScriptedWrites&) = delete;
    ScriptedWrites& operator=(const ScriptedWrites&) = delete;
};

TEST(WriteAll, ShortAndEmptyWrites) {
    struct Row {
        const char* name;
        long limit;
        long refusals;
        long pollFailures;
        int pollErrno;
        int expected;  ///< what writeAll returns
    };
    // A poll that fails for good fails only a few times here: a writeAll
    // that waited again would then find room and write, not spin for ever.
    const Row rows[] = {
        {"a byte at a time, each write continued with the rest", 1, 0, 0, 0, 0},
        {"a write that takes nothing is a failure, not a success", 0, 0, 0, 0, EIO},
        {"a wait for room that is interrupted is waited again", 64, 1, 3, EINTR, 0},
        {"a wait for room that fails is the poll's reason, not another wait", 64, 1, 3, ENOMEM, ENOMEM},
    };
    const std::string text = "client-id    : cid-1\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::array<int, 2> ends{};
        ASSERT_EQ(pipe2(ends.data(), O_NONBLOCK), 0) << std::strerror(errno);
        {
            const ScriptedWrites writes(ends[1], row.limit, row.refusals, row.pollFailures, row.pollErrno);
            EXPECT_EQ(writeAll(ends[1], text), row.expected);
        }
        close(ends[1]);
        std::array<char, 64> buffer{};
        const ssize_t got = read(ends[0], buffer.data(), buffer.size());
        close(ends[0]);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(std::max<ssize_t>(got, 0))),
                  row.expected == 0 ? text : "");
    }
}

// A std::bad_alloc that comes without the new handler ends the run as the
// handler does; other work ends with its own status.
TEST(OutOfMemoryDeathTest, ABadAllocThrownDirectlyEndsWithTheLine) {
    const testing_support::ThreadsafeDeathTests threadsafe;
    struct Row {
        const char* name;
        int (*work)();
        int status;
        const char* standardError;  ///< a regular expression over all of it
    };
    const char* const outOfMemory = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} out of memory\n$";
    const Row rows[] = {
        {"std::bad_array_new_length", []() -> int { throw std::bad_array_new_length(); }, 1, outOfMemory},
        {"a std::bad_alloc of a library's own", []() -> int { throw std::bad_alloc(); }, 1, outOfMemory},
        {"no exception: the work's status", [] { return 3; }, 3, "^$"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(std::_Exit(runReportingOutOfMemory(row.work)), testing::ExitedWithCode(row.status),
                    row.standardError);
    }
}

TEST(FailureText, TheCommandsOwnForms) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"credentials not written", credentialsNotWritten("No space left on device").message,
         "credentials not written: No space left on device; the application stays registered on the server"},
        {"standard output not held open", standardDescriptorNotOccupied(1, "Too many open files").message,
         "standard output was closed at start and cannot be held open: Too many open files"},
        {"standard input", standardDescriptorNotOccupied(0, "r").message,
         "standard input was closed at start and cannot be held open: r"},
        {"standard error", standardDescriptorNotOccupied(2, "r").message,
         "standard error was closed at start and cannot be held open: r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.text, row.expected);
    }
    EXPECT_EQ(kOutOfMemory, "out of memory");
}

}  // namespace
}  // namespace registration

// Every write() of this binary, writeAll's among them, comes here: on the
// descriptor a ScriptedWrites names it takes at most its limit, else it is
// the system's own.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (fd >= 0 && fd == registration::writeSeam.fd.load()) {
        if (registration::writeSeam.refusals > 0) {
            --registration::writeSeam.refusals;
            errno = EAGAIN;
            return -1;
        }
        size = std::min(size, static_cast<size_t>(registration::writeSeam.limit.load()));
        if (size == 0) {
            return 0;
        }
    }
    const long written = syscall(SYS_write, fd, data, size);
    if (written < 0 && errno == EAGAIN && fd >= 0 && fd == registration::writeSeam.watched.load()) {
        ++registration::writeSeam.refused;
    }
    return written;
}

// Every poll() of this binary comes here: one over the descriptor a
// ScriptedWrites names fails as it says, then it is ppoll's, which this
// does not replace. Named by its symbol, as the fortified header's inline
// poll() must stay apart from it.
extern "C" int scriptedPoll(pollfd* fds, nfds_t count, int timeout) __asm__("poll");
extern "C" int scriptedPoll(pollfd* fds, nfds_t count, int timeout) {
    if (count == 1 && fds[0].fd >= 0 && fds[0].fd == registration::writeSeam.fd.load() &&
        registration::writeSeam.pollFailures > 0) {
        --registration::writeSeam.pollFailures;
        errno = registration::writeSeam.pollErrno.load();
        return -1;
    }
    if (timeout < 0) {
        return ppoll(fds, count, nullptr, nullptr);
    }
    const timespec wait{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000L};
    return ppoll(fds, count, &wait, nullptr);
}
