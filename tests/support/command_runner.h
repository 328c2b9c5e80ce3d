// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>

#include "scratch_dir.h"

/// Runs the built createtoken as a child process, the way a shell would,
/// with an environment, standard output and error, and signal dispositions
/// of the test's choosing, and reports how it ended.
///
/// The child never inherits the test process's environment: it gets
/// exactly CommandOptions::environment. Because the command's built-in
/// server is a public host, runCommand refuses (a gtest failure, nothing
/// started) unless that environment sends https through a proxy on
/// 127.0.0.1 and exempts no host from it; proxiedEnvironment() gives such
/// an environment, pointed at the stand-in's CONNECT proxy.
namespace testing_support {

/// Where one of the child's output descriptors leads.
struct Sink {
    enum class Kind {
        Capture,     ///< a pipe read by runCommand into CommandRun::out/err
        File,        ///< `path` opened with `openFlags`, such as /dev/full
        BrokenPipe,  ///< a pipe whose read end is closed before the child starts
        /// Captured through a pipe that is non-blocking at the child's end
        /// and full when the child starts; runCommand begins to read it
        /// only once it sees a process of the child's group wait to write
        /// there (or the child has ended), and leaves its own filling out
        /// of what it captures.
        FullNonBlockingPipe,
        Closed,  ///< no descriptor at all: the child starts with it closed
    };
    Kind kind = Kind::Capture;
    std::string path;
    int openFlags = O_WRONLY;

    static Sink capture() { return {}; }
    static Sink file(std::string path, int openFlags = O_WRONLY) { return {Kind::File, std::move(path), openFlags}; }
    static Sink brokenPipe() { return {Kind::BrokenPipe, "", 0}; }
    static Sink fullNonBlockingPipe() { return {Kind::FullNonBlockingPipe, "", 0}; }
    static Sink closed() { return {Kind::Closed, "", 0}; }
};

/// The words of CREATETOKEN_TEST_WRAPPER (split at blanks), put before the
/// program, such as a valgrind command line; empty when it is unset.
std::vector<std::string> wrapperFromEnvironment();

/// Whether CREATETOKEN_TEST_WRAPPER puts a program before the command.
bool underWrapper();

/// How much slower runs are expected to be: 20 under a wrapper, 4 in a
/// sanitizer build (unoptimised and instrumented), else 1; times the
/// machine's slowdown().
int timeScale();

/// HTTPS_PROXY and https_proxy pointing at the stand-in's proxy, NO_PROXY
/// and no_proxy empty, SSL_CERT_FILE naming the per-run test CA, and the
/// test process's sanitizer option variables (*SAN_OPTIONS), if any.
std::map<std::string, std::string> proxiedEnvironment();

struct CommandOptions {
    std::string program;
    std::vector<std::string> arguments;  ///< after argv[0], which is `program`
    std::map<std::string, std::string> environment;
    Sink out = Sink::capture();
    Sink err = Sink::capture();
    /// Set to SIG_IGN, or blocked in the signal mask, before the exec; every
    /// other signal starts with its default action, unblocked.
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    /// When given, `signalToSend` is sent once, the first time `sendWhen`
    /// (polled every few milliseconds while the child runs) returns true.
    int signalToSend = 0;
    std::function<bool()> sendWhen;
    /// When given, polled with the child's pid as sendWhen is (and before
    /// it), until it first returns true: to look at the running child.
    std::function<bool(pid_t)> whileRunning;
    /// The child starts with standard input closed, else on /dev/null.
    bool stdinClosed = false;
    /// Scaled by timeScale(); past it the child's process group is killed by
    /// SIGKILL and the test fails.
    std::chrono::milliseconds timeLimit{10'000};
    /// RLIMIT_FSIZE of the child, in bytes, when given.
    std::optional<unsigned long> fileSizeLimit;
    /// Descriptors of the test process that the child inherits under the
    /// same numbers (all others above 2 are closed), as a shell's process
    /// substitution hands one over as /dev/fd/N.
    std::vector<int> inheritedFds;
    std::vector<std::string> wrapper = wrapperFromEnvironment();
};

struct CommandRun {
    std::string out;
    std::string err;
    int exitStatus = -1;  ///< -1 unless it exited
    int termSignal = 0;   ///< 0 unless a signal ended it
    /// The peak resident size that wait4 reports. Linux counts in it the
    /// test process's own peak at the fork, so it bounds the command only
    /// while the test process stays the smaller of the two.
    long maxRssKb = 0;
    /// The test process's own resident size just before the fork: what
    /// maxRssKb is at least, whatever the command does.
    long runnerRssKb = 0;
    std::chrono::milliseconds took{0};
    bool signalSent = false;
    bool timedOut = false;
    /// For a FullNonBlockingPipe sink: whether a process of the child's
    /// group was seen waiting to write to it (blocked in poll or ppoll for
    /// POLLOUT on it, or in write on it) before it was read; when the
    /// runner cannot look at the child's system calls, why not.
    bool waitedForRoom = false;
    std::string roomWaitUnseen;
};

/// Starts the child in a process group of its own, reads what it writes to
/// captured sinks, sends the signal when due, waits for it within the time
/// limit. Whatever the child started ends with it: once it has ended, at
/// the limit, or when anything here throws, the whole group is killed and
/// the child reaped; and should the test process die first, the child gets
/// SIGKILL. Throws std::runtime_error when the child cannot be started at
/// all.
CommandRun runCommand(const CommandOptions& options);

/// One line for failure messages: status, time, memory and both outputs.
std::string describe(const CommandRun& run);

/// The absolute path of `name` through the test process's PATH, if found.
std::optional<std::string> findProgram(const std::string& name);

/// "YYYY/MM/DD HH:MM:SS" at `t`, in a zone `offset` seconds east of UTC.
std::string stampAt(std::time_t t, long offset);

/// Splits a failure line into its date-and-time stamp and the rest,
/// checking the stamp's form; the stamp must belong to a clock reading
/// between `before` and `after` in a zone `offset` seconds east of UTC.
std::string messageOf(const std::string& line, std::time_t before, std::time_t after, long offset,
                      std::string* stampOut = nullptr);

}  // namespace testing_support
