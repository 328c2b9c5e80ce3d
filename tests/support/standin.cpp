// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#include "standin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "scratch_dir.h"
#include "shell/curl_handles.h"
#include "slowdown.h"

// Starts a Node.js server script as a child process for the test binary and steers it over HTTP
// with libcurl. SetUp() checks loopback, makes a scratch directory, spawns the child and reads one
// JSON line from its standard output, which gives the ports and certificate paths that the
// accessors hand out. control() carries the scripting and recording requests to the child's
// "control" port, so those work only between a successful SetUp() and stop(). TearDown(), the
// destructor and a failed SetUp() all go through stop(), which reads from the members how much
// there is to undo.
extern char** environ;

#ifndef STANDIN_DIR
#error "STANDIN_DIR must name the directory holding server.js"
#endif
#ifndef STANDIN_NODE
#define STANDIN_NODE "node"
#endif

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

// Holds for a slowdown() of 1; startLimit() multiplies it, so a slowdown of 4 allows 120 s.
constexpr auto startLimitOnACommonPc = std::chrono::seconds(30);
// The grace between SIGTERM and SIGKILL in stop(), also multiplied by slowdown() there.
constexpr auto stopLimit = std::chrono::seconds(5);

// The first Server constructed and not yet destroyed, not owned. A second one made meanwhile does
// not replace it, and only the registered object's own destructor clears it.
Server* registered = nullptr;

using registration::CurlEasy;
using registration::CurlList;

// curl_easy_setopt is variadic and converts nothing, so the argument must already have the type
// the option expects: hence 1L rather than 1 for number options. Taking the value by copy also
// turns the error buffer array into the char pointer that libcurl wants.
template <class T>
void set(CURL* handle, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(handle, option, value); rc != CURLE_OK) {
        throw std::runtime_error(std::string("stand-in control: curl_easy_setopt failed: ") + curl_easy_strerror(rc));
    }
}

// A libcurl write callback, which may run several times for one answer, so it appends. Returning a
// count other than the one received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Reads errno, so call it before anything else that may change it, such as a close().
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A pipe whose ends are close-on-exec and clear of fds 0-2, so that neither
// end leaks into other children of the test process (an inherited write end
// would keep the server's stdin open after the test process died), and so
// that dup2 onto 0 or 1 in the child always makes a fresh descriptor.
void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(errnoText("pipe2"));
    }
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up. If the test process began with 0
    // and 1 closed, pipe2 may return exactly those, and they become, say, 3 and 4.
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= STDERR_FILENO) {
            const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                throw std::runtime_error(errnoText("fcntl"));
            }
            close(fds[i]);
            fds[i] = moved;
        }
    }
}

// Turns a waitpid status into words, such as "exit status 1" or "signal 9".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Reads one line from fd, giving up at the deadline or at end of file.
// A child found ended is reaped, and child set to -1.
std::string readLine(int fd, Clock::time_point deadline, pid_t& child) {
    std::string line;
    char buffer[4096];
    for (;;) {
        // Looked for before each read, because a line may arrive in pieces. Bytes after the
        // newline are dropped.
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
        // The cast truncates, so less than 1 ms left counts as expired. The check also keeps a
        // negative timeout from poll, which would take it as waiting for ever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("stand-in server not ready after " + std::to_string(Server::startLimit().count()) +
                                     " s");
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw std::runtime_error(errnoText("poll"));
        }
        // Timed out: the check at the top of the loop then throws, or waits out a remainder.
        if (ready == 0) {
            continue;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(errnoText("read"));
        }
        // End of file means that no write end is left open; SetUp() closed this process's copy, so
        // the child has closed its own or ended.
        if (got == 0) {
            int status = 0;
            std::string how = "closed its output";
            if (waitpid(child, &status, 0) == child) {
                how = "ended (" + describeStatus(status) + ")";
                // The child is SetUp()'s pid_. With it at -1, stop() will not signal a process id
                // that has been reaped and may belong to another process by then.
                child = -1;
            }
            throw std::runtime_error("stand-in server " + how + " before it was ready; its stderr is above");
        }
        line.append(buffer, static_cast<size_t>(got));
    }
}

std::string text(const boost::json::object& object, std::string_view key) {
    const boost::json::value* v = object.if_contains(key);
    if (v == nullptr || !v->is_string()) {
        throw std::runtime_error("stand-in start-up line lacks \"" + std::string(key) + "\"");
    }
    return std::string(v->as_string());
}

// Why this machine's loopback cannot carry a TCP connection (as where it
// is down, in a network namespace of its own), or nothing when it can.
std::string loopbackUnusable() {
    // The port is left at 0 so that the kernel picks a free one; getsockname then writes it into
    // the address that connect uses. No accept is needed, since the kernel completes the handshake
    // for a listening socket. The reason is taken before the closes, which could change errno.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reason;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || client < 0) {
        reason = errnoText("socket");
    } else if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reason = errnoText("binding 127.0.0.1");
    } else if (listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        reason = errnoText("listening on 127.0.0.1");
    } else if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reason = errnoText("connecting to 127.0.0.1");
    }
    for (const int fd : {listener, client}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return reason;
}

}  // namespace

std::chrono::seconds Server::startLimit() { return startLimitOnACommonPc * testing_support::slowdown(); }

Server::Server() {
    if (registered == nullptr) {
        registered = this;
    }
}

// After TearDown() this stop() finds nothing left to do, as each step resets the member it acted
// on.
Server::~Server() {
    stop();
    if (registered == this) {
        registered = nullptr;
    }
}

Server& server() {
    if (registered == nullptr) {
        throw std::runtime_error(
            "no stand-in server: link the test with test_support_main or register a "
            "standin::Server with ::testing::AddGlobalTestEnvironment");
    }
    return *registered;
}

void Server::SetUp() {
    testing_support::slowdown();  // a bad setting ends the binary here, before node starts
    // Every test of the binary needs the stand-in; without loopback they
    // are skipped, saying why, rather than failed.
    if (const std::string reason = loopbackUnusable(); !reason.empty()) {
        GTEST_SKIP() << "the stand-in needs loopback, which is unusable here (" << reason << ")";
    }
    try {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
        // Set only after success, so that stop() pairs each curl_global_init with exactly one
        // cleanup.
        curlReady_ = true;

        // mkdtemp overwrites the X's in place, hence a modifiable string. tempDir_ is set only
        // once the directory exists, so stop() never removes a mere pattern.
        std::string pattern = testing_support::runDirectory() + "/standin-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(errnoText("mkdtemp"));
        }
        tempDir_ = pattern;

        int input[2];
        int output[2];
        makePipe(input);
        makePipe(output);
        // Kept open while the server runs, and stored before the spawn so that stop() closes it if
        // a later step throws. The kernel closes it should this process die, which gives the
        // server end of file on its standard input.
        stdinFd_ = input[1];

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copies, so the child keeps 0 and 1 while the pipe's
        // original descriptors vanish at the exec. Standard error is left as inherited, so the
        // server's messages appear in the test's own output.
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

        std::string node = STANDIN_NODE;
        std::string script = std::string(STANDIN_DIR) + "/server.js";
        std::string cleanup = "--cleanup";
        char* argv[] = {node.data(), script.data(), cleanup.data(), tempDir_.data(), nullptr};
        // Searches PATH when the name has no slash. It returns the error number instead of setting
        // errno, which is why the message below uses the result.
        const int spawned = posix_spawnp(&pid_, node.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends must be closed here: with output[1] still open in this process,
        // readLine() would see no end of file when the server dies and would wait for the whole
        // limit.
        close(input[0]);
        close(output[1]);
        if (spawned != 0) {
            // Keeps stop() from signalling a process that was never started.
            pid_ = -1;
            close(output[0]);
            throw std::runtime_error("cannot start " + node + ": " + std::strerror(spawned));
        }

        std::string line;
        try {
            line = readLine(output[0], Clock::now() + Server::startLimit(), pid_);
        } catch (...) {
            close(output[0]);
            throw;
        }
        // The server writes nothing more to stdout.
        close(output[0]);

        // Expects an object such as
        // {"ports":{"control":40001},"dir":"...","ca":"...","certdir":"..."}. A missing key throws
        // and lands in the catch below.
        boost::json::object ready = boost::json::parse(line).as_object();
        ports_ = ready.at("ports").as_object();
        dir_ = text(ready, "dir");
        caFile_ = text(ready, "ca");
        certDir_ = text(ready, "certdir");
    } catch (const std::exception& e) {
        // Undoes whatever steps were reached before the failure is reported.
        stop();
        GTEST_FAIL() << "stand-in server: " << e.what();
    }
}

void Server::TearDown() { stop(); }

// Safe to call repeatedly and after a partial start. The order matters: the child is ended before
// its directory is removed, so that it cannot write there during the removal.
void Server::stop() noexcept {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + stopLimit * testing_support::slowdown();
        int status = 0;
        pid_t done = 0;
        // waitpid gives 0 while the child runs, its pid once reaped and -1 on error; the last two
        // both end the loop.
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!tempDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tempDir_, ignored);
        tempDir_.clear();
    }
    if (curlReady_) {
        curl_global_cleanup();
        curlReady_ = false;
    }
}

bool Server::hasPort(std::string_view name) const { return ports_.contains(name); }

// Throws unless the port is a JSON integer: 8443 passes, "8443" in quotes does not. stop() leaves
// ports_ as it was, so a port found here does not show that the server still runs.
int Server::port(std::string_view name) const {
    const boost::json::value* v = ports_.if_contains(name);
    if (v == nullptr || !v->is_int64()) {
        throw std::runtime_error("stand-in server has no port named \"" + std::string(name) + "\"");
    }
    return static_cast<int>(v->as_int64());
}

std::string Server::caFile() const { return caFile_; }
std::string Server::certDir() const { return certDir_; }
std::string Server::dir() const { return dir_; }

std::string Server::url(std::string_view portName, std::string_view path) const {
    std::string host = portName == "main6" ? "[::1]" : "127.0.0.1";
    std::string out = portName == "plain" ? "http://" : "https://";
    out += host + ":" + std::to_string(port(portName));
    if (!path.empty() && path.front() != '/') {
        out += '/';
    }
    out += path;
    return out;
}

// Sends one request on a handle of its own, so no option carries over between calls, and returns
// the body of a 200 answer. Anything else throws.
std::string Server::control(std::string_view method, std::string_view path, std::string_view body) {
    if (pid_ <= 0) {
        throw std::runtime_error("stand-in server is not running");
    }
    const std::string what = "stand-in control " + std::string(method) + " " + std::string(path);
    CurlEasy handle{curl_easy_init()};
    if (!handle) {
        throw std::runtime_error(what + ": curl_easy_init failed");
    }
    CURL* h = handle.get();
    const std::string address = "http://127.0.0.1:" + std::to_string(port("control")) + std::string(path);
    // libcurl does not copy what CURLOPT_POSTFIELDS points to, so this copy has to live until the
    // transfer is over.
    const std::string payload(body);
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    CurlList headers;

    set(h, CURLOPT_URL, address.c_str());
    // Never through a proxy that the test environment may have set.
    set(h, CURLOPT_PROXY, "");
    set(h, CURLOPT_NOPROXY, "*");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L * testing_support::slowdown());
    set(h, CURLOPT_TIMEOUT_MS, 5000L * testing_support::slowdown());
    set(h, CURLOPT_ERRORBUFFER, error);
    set(h, CURLOPT_WRITEFUNCTION, &collect);
    set(h, CURLOPT_WRITEDATA, &answer);
    // Only "POST" is told apart: another method goes out as libcurl's default GET, and the body is
    // ignored.
    if (method == "POST") {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers) {
            throw std::runtime_error(what + ": curl_slist_append failed");
        }
        set(h, CURLOPT_HTTPHEADER, headers.get());
        set(h, CURLOPT_POSTFIELDS, payload.c_str());
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
        // libcurl may leave the buffer empty, in which case the general text for the code is used.
        throw std::runtime_error(what + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status is still a successful transfer to libcurl, so it has to be checked
    // separately.
    if (status != 200) {
        throw std::runtime_error(what + " answered " + std::to_string(status) + ": " + answer);
    }
    return answer;
}

void Server::reset() { control("POST", "/reset"); }

void Server::script(std::string_view jsonArray) { control("POST", "/script", jsonArray); }

void Server::script(const boost::json::array& answers) { script(boost::json::serialize(answers)); }

boost::json::array Server::requests() {
    boost::json::value v = boost::json::parse(control("GET", "/requests"));
    // as_array() returns a reference into v, so without the move the whole array would be copied.
    return std::move(v.as_array());
}

void Server::scriptProxy(std::string_view json) { control("POST", "/proxy", json); }

boost::json::array Server::proxyRequests() {
    boost::json::value v = boost::json::parse(control("GET", "/proxy-requests"));
    return std::move(v.as_array());
}

boost::json::array Server::clientHellos() {
    boost::json::value v = boost::json::parse(control("GET", "/hellos"));
    return std::move(v.as_array());
}

// Returns the values of the header in the order recorded, with repeats kept, and an empty vector
// when it is absent. Each entry of "headers" is a [name, value] pair: for
// [["Accept","a"],["ACCEPT","b"]], the name "accept" gives "a" and "b".
std::vector<std::string> headerValues(const boost::json::value& request, std::string_view name) {
    const auto lower = [](std::string_view s) {
        std::string out(s);
        // Lowers A to Z only, so the result does not depend on the locale.
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        return out;
    };
    const std::string wanted = lower(name);
    std::vector<std::string> values;
    for (const boost::json::value& field : request.at("headers").as_array()) {
        const boost::json::array& pair = field.as_array();
        if (lower(std::string_view(pair.at(0).as_string())) == wanted) {
            values.emplace_back(pair.at(1).as_string());
        }
    }
    return values;
}

}  // namespace standin
