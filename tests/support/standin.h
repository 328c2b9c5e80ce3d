// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

/// The stand-in Mastodon server (tests/standin/server.js) as seen from a
/// test binary: one node process per binary, started before the first test
/// and stopped after the last, on ephemeral loopback ports read back from
/// its start-up line.
///
/// Each test scripts the answers it wants (script()), makes its requests
/// and then checks what arrived (requests()). Answers and records are
/// shared by all origin ports (main, h1, plain, direct and the TLS-failure
/// ports), in one queue and one list; reset() empties both, together with
/// the proxy's script, host map and records.
///
/// Control calls throw std::runtime_error with the reason, so a test that
/// uses the stand-in wrongly fails with a message instead of hanging.
namespace standin {

class Server : public ::testing::Environment {
public:
    Server();
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Starts node and waits (at most startLimit()) for its start-up line.
    /// A failure here is a fatal gtest failure, so no test runs against no
    /// server.
    void SetUp() override;
    /// How long the stand-in may take to start: 30 s times the machine's
    /// slowdown().
    static std::chrono::seconds startLimit();
    /// Closes node's stdin, signals it, waits for it and removes the
    /// certificate directory. Safe to call more than once.
    void TearDown() override;

    /// The port of the named endpoint: main, h1, plain, direct, expired,
    /// notyet, wronghost, nosan, selfsigned, unknownca, tlsstall, hello,
    /// tlsdrop, proxy, proxytls, proxyexpired, proxywronghost,
    /// proxyunknownca, control, and main6 (on ::1) where the machine has
    /// IPv6 loopback.
    int port(std::string_view name) const;
    bool hasPort(std::string_view name) const;
    /// The root test CA (PEM file) that every good chain leads to.
    std::string caFile() const;
    /// A hashed certificate directory holding that root.
    std::string certDir() const;
    /// The directory with all certificates of this run.
    std::string dir() const;
    /// The node process, while it runs.
    pid_t pid() const noexcept { return pid_; }

    void reset();
    /// Appends answers, given as a JSON array text, to the shared queue.
    void script(std::string_view jsonArray);
    void script(const boost::json::array& answers);
    /// Requests recorded on the origin ports since the last reset, oldest first.
    boost::json::array requests();
    /// Proxy behaviour: a JSON array of entries such as {"connect": 407},
    /// or {"script": [...], "map": {"host": "portName"}}.
    void scriptProxy(std::string_view json);
    boost::json::array proxyRequests();
    /// The ClientHellos read on the hello port since the last reset, as
    /// {legacyVersion, versions: ["0304", ...]} (or {error}).
    boost::json::array clientHellos();

    /// "https://127.0.0.1:PORT" + path ("http://" for the plain port).
    std::string url(std::string_view portName, std::string_view path = "") const;

private:
    std::string control(std::string_view method, std::string_view path, std::string_view body = "");
    void stop() noexcept;

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::string tempDir_;
    boost::json::object ports_;
    std::string dir_;
    std::string caFile_;
    std::string certDir_;
    bool curlReady_ = false;
};

/// The Server registered for this test binary (see standin_main.cpp).
Server& server();

/// All values of the named header field of a recorded request, in arrival
/// order; the name is matched without regard to case.
std::vector<std::string> headerValues(const boost::json::value& request, std::string_view name);

}  // namespace standin
