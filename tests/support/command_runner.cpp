// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "command_runner.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "slowdown.h"
#include "standin.h"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// Moves a new close-on-exec descriptor above 0-2, so that the child's
/// dup2 onto those always makes a fresh, inheritable copy.
int aboveStdio(int fd) {
    if (fd < 0) {
        throw std::runtime_error(errnoText("open"));
    }
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (moved < 0) {
        throw std::runtime_error(errnoText("fcntl"));
    }
    return moved;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(errnoText("pipe2"));
    }
    return {aboveStdio(fds[0]), aboveStdio(fds[1])};
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

/// The parent's and the child's ends of one output sink.
struct SinkEnds {
    int childFd = -1;       // dup2'ed onto 1 or 2 in the child
    int readFd = -1;        // Capture and FullNonBlockingPipe only
    size_t filler = 0;      // bytes put in to fill the pipe, not captured
    bool heldFull = false;  // FullNonBlockingPipe: not read until the child waits on it
};

/// Fills the pipe through its non-blocking write end until it takes no
/// more; returns how many bytes that took.
size_t fillPipe(int writeFd) {
    fcntl(writeFd, F_SETFL, fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    const std::string block(4096, 'f');
    size_t filled = 0;
    for (size_t size = block.size(); size > 0;) {
        const ssize_t put = write(writeFd, block.data(), size);
        if (put > 0) {
            filled += static_cast<size_t>(put);
        } else if (errno == EAGAIN) {
            size /= 2;  // the last pages may still take a few bytes
        } else if (errno != EINTR) {
            throw std::runtime_error(errnoText("write"));
        }
    }
    return filled;
}

SinkEnds openSink(const Sink& sink) {
    switch (sink.kind) {
        case Sink::Kind::Capture: {
            const Pipe p = makePipe();
            return {p.write, p.read};
        }
        case Sink::Kind::File: return {aboveStdio(open(sink.path.c_str(), sink.openFlags | O_CLOEXEC)), -1};
        case Sink::Kind::BrokenPipe: {
            Pipe p = makePipe();
            closeFd(p.read);
            return {p.write, -1};
        }
        case Sink::Kind::FullNonBlockingPipe: {
            const Pipe p = makePipe();
            return {p.write, p.read, fillPipe(p.write), true};
        }
        case Sink::Kind::Closed: return {};
    }
    throw std::logic_error("unknown sink kind");
}

/// The fields of /proc/PID/syscall: the number of the system call the
/// process is blocked in, and its arguments; nullopt when it is running or
/// the file says nothing else. Throws std::system_error when the file
/// cannot be read (no access to the process).
std::optional<std::vector<unsigned long long>> blockedCall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!file || !std::getline(file, line)) {
        throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "reading its syscall file");
    }
    std::istringstream fields(line);
    long number = -1;
    if (!(fields >> number) || number < 0) {
        return std::nullopt;
    }
    std::vector<unsigned long long> call{static_cast<unsigned long long>(number)};
    for (std::string argument; fields >> argument && call.size() < 7;) {
        call.push_back(std::stoull(argument, nullptr, 16));
    }
    return call;
}

/// Whether `call`, a write, is one on descriptor `fd`: its first argument.
bool writesTo(const std::vector<unsigned long long>& call, int fd) {
    return call.size() >= 2 && call[1] == static_cast<unsigned long long>(fd);
}

/// Whether `call`, which process `pid` is blocked in, is a poll or ppoll
/// asking for POLLOUT on its descriptor `fd`: the first two arguments of
/// both are the array of pollfd and its length.
bool pollsForRoom(pid_t pid, const std::vector<unsigned long long>& call, int fd) {
    if (call.size() < 3) {
        return false;
    }
    const auto count = static_cast<std::size_t>(std::min<unsigned long long>(call[2], 16));
    std::vector<pollfd> waited(count);
    const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        throw std::system_error(errno, std::generic_category(), "opening its memory");
    }
    const ssize_t got = pread64(memory, waited.data(), count * sizeof(pollfd), static_cast<off64_t>(call[1]));
    close(memory);
    if (got != static_cast<ssize_t>(count * sizeof(pollfd))) {
        return false;
    }
    return std::any_of(waited.begin(), waited.end(),
                       [fd](const pollfd& entry) { return entry.fd == fd && (entry.events & POLLOUT) != 0; });
}

/// The numbers that /proc/PID/syscall shows for a process blocked in
/// write, poll and ppoll. On the machine itself they are those of
/// <sys/syscall.h>; under a user-mode emulator (qemu-user) they are the
/// host's, for the emulator makes its guest's calls as its own. So they are
/// learnt from a thread of this process, seen blocked in each on a full
/// pipe.
struct WaitingCalls {
    unsigned long long write;
    unsigned long long poll;
    unsigned long long ppoll;
};

/// How a thread waits for room in the full pipe `fd`.
enum class Wait { Write, Poll, Ppoll };

/// The number that a thread of this process shows while it waits, as
/// `how` says, for room in a full pipe. Throws std::system_error when no
/// such thread can be seen.
unsigned long long numberWhileWaiting(Wait how) {
    Pipe pipe = makePipe();
    fillPipe(pipe.write);
    fcntl(pipe.write, F_SETFL, fcntl(pipe.write, F_GETFL) & ~O_NONBLOCK);
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        waiting = gettid();
        pollfd room{pipe.write, POLLOUT, 0};
        // Until the pipe has room: a signal that interrupts the wait starts
        // it again.
        int result = -1;
        do {
            switch (how) {
                case Wait::Write: result = static_cast<int>(write(pipe.write, "w", 1)); break;
                case Wait::Poll: result = poll(&room, 1, -1); break;
                case Wait::Ppoll: result = ppoll(&room, 1, nullptr, nullptr); break;
            }
        } while (result < 0 && errno == EINTR);
    });
    std::optional<unsigned long long> number;
    std::exception_ptr failure;
    try {
        // Seen by its arguments, which no other call of the thread has.
        const auto gaveUp = Clock::now() + std::chrono::seconds(10) * slowdown();
        while (!number && Clock::now() < gaveUp) {
            const pid_t thread = waiting.load();
            const auto call = thread != 0 ? blockedCall(thread) : std::nullopt;
            const bool seen =
                call && (how == Wait::Write ? writesTo(*call, pipe.write) : pollsForRoom(thread, *call, pipe.write));
            if (seen) {
                number = (*call)[0];
            } else {
                usleep(1'000);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Room in the pipe ends the wait, whether it has begun or not.
    fcntl(pipe.read, F_SETFL, fcntl(pipe.read, F_GETFL) | O_NONBLOCK);
    char drained[4096];
    while (read(pipe.read, drained, sizeof drained) > 0) {
    }
    waiter.join();
    closeFd(pipe.read);
    closeFd(pipe.write);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!number) {
        throw std::system_error(ETIMEDOUT, std::generic_category(), "no thread of this process seen waiting for room");
    }
    return *number;
}

const WaitingCalls& waitingCalls() {
    static const WaitingCalls calls{numberWhileWaiting(Wait::Write), numberWhileWaiting(Wait::Poll),
                                    numberWhileWaiting(Wait::Ppoll)};
    return calls;
}

/// Whether `pid` is blocked waiting to write to its descriptor `fd`: in
/// poll or ppoll asking for POLLOUT on it, or in write on it.
bool waitsToWrite(pid_t pid, int fd) {
    const auto call = blockedCall(pid);
    if (!call || call->size() < 3) {
        return false;
    }
    const WaitingCalls& calls = waitingCalls();
    const unsigned long long number = (*call)[0];
    if (number == calls.write) {
        return writesTo(*call, fd);
    }
    return (number == calls.poll || number == calls.ppoll) && pollsForRoom(pid, *call, fd);
}

/// Whether a process of the group `group` waits to write to its `fd`.
bool groupWaitsToWrite(pid_t group, int fd) {
    if (waitsToWrite(group, fd)) {
        return true;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(group)) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        std::istringstream after(close == std::string::npos ? "" : line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        pid_t processGroup = 0;
        if (after >> state >> parent >> processGroup && processGroup == group) {
            try {
                if (waitsToWrite(std::stoi(name), fd)) {
                    return true;
                }
            } catch (const std::system_error&) {
                // gone meanwhile
            }
        }
    }
    return false;
}

/// The proxy variables that runCommand accepts: https through a proxy on
/// 127.0.0.1, nothing exempt, and no proxy variable pointing elsewhere.
std::string proxyProblem(const std::map<std::string, std::string>& environment) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
        if (!environment.contains(name)) {
            return std::string(name) + " is not set";
        }
    }
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const auto found = environment.find(name);
        if (found == environment.end() || !found->second.empty()) {
            return std::string(name) + " must be set and empty";
        }
    }
    for (const auto& [name, value] : environment) {
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (!upper.ends_with("_PROXY") || upper == "NO_PROXY") {
            continue;
        }
        if (!value.starts_with("http://127.0.0.1:")) {
            return name + "=" + value + " does not point at a proxy on 127.0.0.1";
        }
    }
    return "";
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

/// In the child: errno through `report`, then exit 127.
[[noreturn]] void reportErrno(int report) {
    const int error = errno;
    [[maybe_unused]] const auto ignoredResult = write(report, &error, sizeof error);
    _exit(127);
}

/// Between fork and exec: only async-signal-safe calls. A failure is
/// reported as its errno through `report`, then the child exits 127.
[[noreturn]] void becomeCommand(const char* path, char* const* argv, char* const* envp, int stdinFd, int outFd,
                                int errFd, const sigset_t& blocked, const std::vector<int>& ignored,
                                const rlimit* fileSize, const std::vector<int>& inherited, int report, pid_t parent) {
    // Its own group, so that the runner can end all it starts; and no
    // longer than the test process, even when that is killed.
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        reportErrno(report);
    }
    if (getppid() != parent) {
        _exit(127);  // the test process is gone already
    }
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &action, nullptr);  // fails harmlessly for KILL, STOP and libc's own
    }
    action.sa_handler = SIG_IGN;
    for (const int signal : ignored) {
        sigaction(signal, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (fileSize != nullptr && setrlimit(RLIMIT_FSIZE, fileSize) != 0) {
        reportErrno(report);
    }
    // A sink without descriptor (-1) leaves its number closed.
    const auto place = [](int from, int to) {
        if (from < 0) {
            close(to);
            return 0;
        }
        return dup2(from, to);
    };
    if (place(stdinFd, STDIN_FILENO) < 0 || place(outFd, STDOUT_FILENO) < 0 || place(errFd, STDERR_FILENO) < 0) {
        reportErrno(report);
    }
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    for (const int fd : inherited) {
        fcntl(fd, F_SETFD, 0);
    }
    execve(path, argv, envp);
    reportErrno(report);
}

/// The started child and its process group: ends and reaps them when it
/// goes, however runCommand leaves.
class Started {
public:
    explicit Started(pid_t pid) : pid_(pid) {
        setpgid(pid_, pid_);  // also here, so that the group exists before any kill
    }
    ~Started() {
        if (!reaped_) {
            endGroup();
            waitFor(0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }
    const rusage& usage() const { return usage_; }

    /// Reaps the child when it has ended (waits for that unless WNOHANG),
    /// first killing whatever is left of its group: the group id stays the
    /// child's until it is reaped, so no other process can be hit.
    bool waitFor(int flags) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags) != 0 || info.si_pid != pid_) {
            return false;
        }
        endGroup();
        reaped_ = wait4(pid_, &status_, 0, &usage_) == pid_;
        return reaped_;
    }

    void endGroup() const { kill(-pid_, SIGKILL); }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
    rusage usage_{};
};

/// Reads what is there; closes fd at end of file.
void drain(int& fd, std::string& into) {
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            closeFd(fd);
        }
        return;  // EAGAIN: nothing more for now
    }
}

}  // namespace

std::vector<std::string> wrapperFromEnvironment() {
    std::vector<std::string> words;
    const char* text = std::getenv("CREATETOKEN_TEST_WRAPPER");
    if (text == nullptr) {
        return words;
    }
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

bool underWrapper() { return !wrapperFromEnvironment().empty(); }

int timeScale() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kBuildFactor = 4;
#else
    constexpr int kBuildFactor = 1;
#endif
    return (underWrapper() ? 20 : kBuildFactor) * slowdown();
}

std::map<std::string, std::string> proxiedEnvironment() {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(standin::server().port("proxy"));
    std::map<std::string, std::string> environment{
        {"HTTPS_PROXY", proxy},
        {"https_proxy", proxy},
        {"NO_PROXY", ""},
        {"no_proxy", ""},
        {"SSL_CERT_FILE", standin::server().caFile()},
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const auto equals = variable.find('=');
        if (equals != std::string_view::npos && variable.substr(0, equals).ends_with("SAN_OPTIONS")) {
            environment.emplace(variable.substr(0, equals), variable.substr(equals + 1));
        }
    }
    return environment;
}

std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

namespace {

/// This process's resident size in KiB, from /proc/self/statm; 0 when it
/// cannot be read.
long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long sizePages = 0;
    long residentPages = 0;
    if (!(statm >> sizePages >> residentPages)) {
        return 0;
    }
    return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

CommandRun runCommand(const CommandOptions& options) {
    CommandRun run;
    if (const std::string problem = proxyProblem(options.environment); !problem.empty()) {
        ADD_FAILURE() << "refusing to start " << options.program << ": " << problem
                      << "; its built-in server is a public host";
        return run;
    }

    std::vector<std::string> argvTexts = options.wrapper;
    // emplace_back, not push_back: with push_back GCC 16 reports a null
    // dereference inside libstdc++'s string copy (-Wnull-dereference).
    argvTexts.emplace_back(options.program);
    argvTexts.insert(argvTexts.end(), options.arguments.begin(), options.arguments.end());
    const auto path = findProgram(argvTexts.front());
    if (!path) {
        throw std::runtime_error("cannot find " + argvTexts.front() + " in PATH");
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : options.environment) {
        envTexts.push_back(name + "=" + value);
    }
    const auto argv = pointers(argvTexts);
    const auto envp = pointers(envTexts);

    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : options.blockedSignals) {
        sigaddset(&blocked, signal);
    }

    rlimit fileSize{};
    if (options.fileSizeLimit) {
        fileSize.rlim_cur = *options.fileSizeLimit;
        fileSize.rlim_max = *options.fileSizeLimit;
    }

    int stdinFd = options.stdinClosed ? -1 : aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    SinkEnds out = openSink(options.out);
    SinkEnds err = openSink(options.err);
    Pipe report = makePipe();

    const auto started = Clock::now();
    const auto deadline = started + options.timeLimit * timeScale();
    const pid_t parent = getpid();
    const long runnerRssKb = residentKb();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(errnoText("fork"));
    }
    if (pid == 0) {
        becomeCommand(path->c_str(), argv.data(), envp.data(), stdinFd, out.childFd, err.childFd, blocked,
                      options.ignoredSignals, options.fileSizeLimit ? &fileSize : nullptr, options.inheritedFds,
                      report.write, parent);
    }
    Started child(pid);
    closeFd(stdinFd);
    closeFd(out.childFd);
    closeFd(err.childFd);
    closeFd(report.write);
    for (const int fd : {out.readFd, err.readFd}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }

    const auto reap = [&](int flags) {
        if (child.waitFor(flags)) {
            run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        }
    };
    bool looked = false;
    try {
        while (!child.reaped() || out.readFd >= 0 || err.readFd >= 0) {
            if (!child.reaped()) {
                reap(WNOHANG);
            }
            if (!child.reaped() && options.whileRunning && !looked) {
                looked = options.whileRunning(pid);
            }
            if (!child.reaped() && options.signalToSend != 0 && !run.signalSent && options.sendWhen &&
                options.sendWhen()) {
                kill(pid, options.signalToSend);
                run.signalSent = true;
            }
            if (Clock::now() >= deadline) {
                if (!child.reaped()) {
                    child.endGroup();
                    reap(0);
                    run.timedOut = true;
                }
                break;
            }
            // A full pipe is read once the child waits for room in it, or
            // when it has ended.
            for (const auto& [sink, fd] : {std::pair{&out, STDOUT_FILENO}, std::pair{&err, STDERR_FILENO}}) {
                if (!sink->heldFull) {
                    continue;
                }
                if (child.reaped()) {
                    sink->heldFull = false;
                    continue;
                }
                try {
                    if (groupWaitsToWrite(pid, fd)) {
                        sink->heldFull = false;
                        run.waitedForRoom = true;
                    }
                } catch (const std::system_error& error) {
                    sink->heldFull = false;
                    run.roomWaitUnseen = std::string("the child's system calls cannot be seen here: ") + error.what();
                }
            }
            pollfd fds[2];
            nfds_t count = 0;
            const auto due = [&](const SinkEnds& sink) { return sink.readFd >= 0 && !sink.heldFull; };
            for (const SinkEnds* sink : {&out, &err}) {
                if (due(*sink)) {
                    fds[count++] = {sink->readFd, POLLIN, 0};
                }
            }
            if (count == 0) {
                // Nothing to read: wait for the end in small steps.
                usleep(5'000);
                continue;
            }
            if (poll(fds, count, 10) < 0 && errno != EINTR) {
                throw std::runtime_error(errnoText("poll"));
            }
            if (due(out)) {
                drain(out.readFd, run.out);
            }
            if (due(err)) {
                drain(err.readFd, run.err);
            }
        }
    } catch (...) {
        closeFd(out.readFd);
        closeFd(err.readFd);
        closeFd(report.read);
        throw;  // the child's group is ended and reaped on the way out
    }
    closeFd(out.readFd);
    closeFd(err.readFd);
    run.out.erase(0, std::min(out.filler, run.out.size()));
    run.err.erase(0, std::min(err.filler, run.err.size()));

    int execError = 0;
    const ssize_t reported = read(report.read, &execError, sizeof execError);
    closeFd(report.read);
    if (reported == static_cast<ssize_t>(sizeof execError)) {
        throw std::runtime_error("cannot start " + *path + ": " + std::strerror(execError));
    }

    const int status = child.status();
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.termSignal = WTERMSIG(status);
    }
    run.maxRssKb = child.usage().ru_maxrss;
    run.runnerRssKb = runnerRssKb;
    if (run.timedOut) {
        ADD_FAILURE() << options.program << " still running after " << (options.timeLimit * timeScale()).count()
                      << " ms: killed";
    }
    return run;
}

std::string describe(const CommandRun& run) {
    std::ostringstream text;
    if (run.termSignal != 0) {
        text << "killed by signal " << run.termSignal << " (" << strsignal(run.termSignal) << ")";
    } else {
        text << "exit status " << run.exitStatus;
    }
    text << " after " << run.took.count() << " ms, max RSS " << run.maxRssKb << " KiB; stdout \"" << run.out
         << "\", stderr \"" << run.err << "\"";
    return text.str();
}

std::string stampAt(std::time_t t, long offset) {
    const std::time_t shifted = t + offset;
    std::tm fields{};
    gmtime_r(&shifted, &fields);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &fields);
    return stamp;
}

std::string messageOf(const std::string& line, std::time_t before, std::time_t after, long offset,
                      std::string* stampOut) {
    static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), kStamp)) {
        ADD_FAILURE() << "not a dated failure line: \"" << line << "\"";
        return line;
    }
    const std::string stamp = line.substr(0, 19);
    bool inWindow = false;
    for (std::time_t t = before; t <= after && !inWindow; ++t) {
        inWindow = stampAt(t, offset) == stamp;
    }
    EXPECT_TRUE(inWindow) << stamp << " is not a local time between " << stampAt(before, offset) << " and "
                          << stampAt(after, offset) << " (UTC offset " << offset << " s)";
    if (stampOut != nullptr) {
        *stampOut = stamp;
    }
    return line.substr(20);
}

}  // namespace testing_support
