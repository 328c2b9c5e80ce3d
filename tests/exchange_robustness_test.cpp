// SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
// SPDX-License-Identifier: Apache-2.0
// Hostile servers at the level of the exchange: registerApplication over
// CurlTransport against the stand-in, with the test CA as the only trust
// anchor and short limits. Answers that stall, drip or are cut; heads and
// bodies that are malformed or lie about their length; redirect loops
// across hosts; credentials that must go only where they belong. Each row
// has an expected outcome, a bound on its time and a count of the requests
// that reach the stand-in. The same promises for the built command are in
// command_robustness_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <boost/json.hpp>

#include "core/exchange.h"
#include "core/text.h"
#include "shell/curl_handles.h"
#include "shell/curl_transport.h"
#include "support/command_runner.h"
#include "support/registration_run.h"
#include "support/standin.h"
#include "support/standin_answers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registration::asciiLowerCase;
using registration::RegisteredApplication;
using registration::Result;
using registration::TransportSettings;
using standin::headerValues;
using standin::server;
using testing_support::answer;
using testing_support::kCredentials;
using testing_support::kIssued;
using testing_support::proxyFrom;
using testing_support::raw;
using testing_support::redirect;
using testing_support::Registration;
using testing_support::script;
using testing_support::text;
using testing_support::timeScale;

namespace json = boost::json;

constexpr long long kMiB = 1LL << 20;

std::string base64(std::string_view in) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        unsigned value = 0;
        for (size_t k = 0; k < 3; ++k) {
            value = (value << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            out += k <= n ? kDigits[(value >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

/// `data` as one chunk of a chunked body.
std::string chunk(std::string_view data) {
    std::ostringstream framed;
    framed << std::hex << data.size() << "\r\n" << data << "\r\n";
    return framed.str();
}

TransportSettings stallingAfter(std::chrono::milliseconds stall) {
    TransportSettings limits;
    limits.stallTimeout = stall;
    return limits;
}

/// What a library-level case must end with.
struct Outcome {
    enum class Kind {
        Issued,      ///< the credentials of kIssued
        Exactly,     ///< this failure text
        BeforeHead,  ///< "Post <first address>: " and a reason holding `text`
        AfterHead,   ///< a reason of its own, holding `text`, not "Post ..."
        Failure,     ///< either of the two: where the head lands is a race; `text` in any case
    };
    Kind kind;
    std::string text;

    static Outcome issued() { return {Kind::Issued, ""}; }
    static Outcome exactly(std::string message) { return {Kind::Exactly, std::move(message)}; }
    static Outcome beforeHead(std::string part = "") { return {Kind::BeforeHead, std::move(part)}; }
    static Outcome afterHead(std::string part = "") { return {Kind::AfterHead, std::move(part)}; }
    static Outcome failure(std::string part) { return {Kind::Failure, std::move(part)}; }
};

void expectOutcome(const Result<RegisteredApplication>& result, const Outcome& expected, const std::string& address) {
    if (expected.kind == Outcome::Kind::Issued) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, kIssued);
        return;
    }
    ASSERT_FALSE(result) << "registered " << result->clientId;
    const std::string& message = result.error().message;
    const std::string prefix = "Post " + address + "/api/v1/apps: ";
    switch (expected.kind) {
        case Outcome::Kind::Exactly: EXPECT_EQ(message, expected.text); break;
        case Outcome::Kind::BeforeHead:
            EXPECT_TRUE(message.starts_with(prefix)) << message;
            EXPECT_GT(message.size(), prefix.size()) << message;
            EXPECT_NE(message.find(expected.text), std::string::npos) << message;
            break;
        case Outcome::Kind::AfterHead:
            EXPECT_FALSE(message.starts_with("Post ")) << message;
            EXPECT_FALSE(message.empty());
            EXPECT_NE(message.find(expected.text), std::string::npos) << message;
            break;
        case Outcome::Kind::Failure:
            EXPECT_NE(asciiLowerCase(message).find(asciiLowerCase(expected.text)), std::string::npos) << message;
            break;
        case Outcome::Kind::Issued: break;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

/// A table row of a library-level group.
struct ExchangeRow {
    const char* name;
    const char* port;  ///< the stand-in port the exchange starts on
    std::vector<json::object> answers;
    Outcome expected;
    std::chrono::milliseconds stall = 800ms;
    std::chrono::milliseconds bound = 3s;  ///< the whole exchange ends within this
    size_t requests = 1;                   ///< what the stand-in receives
};

void runRows(const std::vector<ExchangeRow>& rows) {
    for (const ExchangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script(row.answers);
        Registration run;
        run.limits = stallingAfter(row.stall);
        const auto started = Clock::now();
        // Past the bound, so that a limit that never applies fails the row
        // in place of hanging the binary.
        run.context = registration::Context(started + 2 * row.bound * timeScale());
        const auto result = run(server().url(row.port));
        const auto took = Clock::now() - started;
        expectOutcome(result, row.expected, server().url(row.port));
        EXPECT_LT(took, row.bound * timeScale())
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(server().requests().size(), row.requests);
    }
}

class ExchangeRobustness : public ::testing::Test {
protected:
    void SetUp() override { server().reset(); }
};

// Stalls before the head (on h2) and inside the body (on http/1.1), a head
// cut short and a body cut short on http/1.1 are in
// exchange_integration_test.cpp; these are the other halves.
TEST_F(ExchangeRobustness, StallsDripsAndCuts) {
    const std::string stalled = "no data from the server for 800 ms";
    // Each gap well inside the stall bound, the whole drip well past it: a
    // clock that a byte does not restart fails here.
    json::array drip{json::object{{"data", R"({"id":42,"client_id":"cid-1","client_secret":"sec/ret)"}}};
    for (const char* byte : {"+", "1", "\"", "}"}) {
        drip.push_back(json::object{{"data", byte}, {"delayMs", 250}});
    }
    // The object's last byte in a piece of its own, then nothing more: the
    // reader's end must end the transfer, not the silence.
    json::array lastByteAlone{json::object{{"data", R"({"id":42,"client_id":"cid-1","client_secret":"sec/ret+1")"}},
                              json::object{{"data", "}"}, {"delayMs", 100}}};
    json::array slowDrip{json::object{{"data", R"({"id":42,"client_id":"cid-1")"}},
                         json::object{{"data", ","}, {"delayMs", 1500}}};
    runRows({
        {"silence before the head over http/1.1",
         "h1",
         {answer(200, "", {{"stall", "head"}})},
         Outcome::exactly("Post " + server().url("h1") + "/api/v1/apps: " + stalled)},
        {"silence after the status line",
         "h1",
         {raw("HTTP/1.1 200 OK\r\n", true)},
         Outcome::exactly("Post " + server().url("h1") + "/api/v1/apps: " + stalled)},
        {"silence between header fields",
         "h1",
         {raw("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-len", true)},
         Outcome::exactly("Post " + server().url("h1") + "/api/v1/apps: " + stalled)},
        {"silence after an interim answer",
         "h1",
         {raw("HTTP/1.1 100 Continue\r\n\r\n", true)},
         Outcome::exactly("Post " + server().url("h1") + "/api/v1/apps: " + stalled)},
        {"silence from a plain-http target after a redirect",
         "main",
         {redirect(302, server().url("plain", "/next")), answer(200, "", {{"stall", "head"}})},
         Outcome::exactly("Post " + server().url("plain", "/next") + ": " + stalled),
         800ms,
         3s,
         2},
        {"silence inside the body over h2",
         "main",
         {answer(200, R"({"client_id":)", {{"stall", "body"}})},
         Outcome::exactly(stalled)},
        {"a drip of a byte every 250 ms for 1 s, within a stall bound of 600 ms",
         "h1",
         {answer(200, "", {{"chunks", drip}})},
         Outcome::issued(),
         600ms,
         3s},
        {"the object's last byte alone, then silence",
         "h1",
         {answer(200, "", {{"chunks", lastByteAlone}, {"stall", "body"}})},
         Outcome::issued(),
         30s,
         3s},
        {"a drip slower than the stall bound",
         "h1",
         {answer(200, "", {{"chunks", slowDrip}})},
         Outcome::exactly("no data from the server for 600 ms"),
         600ms},
        {"connection cut before the head over h2",
         "main",
         {answer(200, kCredentials, {{"cut", "head"}})},
         Outcome::beforeHead()},
        {"connection cut inside the body over h2",
         "main",
         {answer(200, R"({"client_id":"cid)", {{"cut", "body"}})},
         Outcome::afterHead()},
    });
}

TEST_F(ExchangeRobustness, MalformedHeadsAndLyingLengths) {
    std::string interims;
    while (interims.size() < 400 * 1024) {
        interims += "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n";
    }
    const std::string longField = "HTTP/1.1 200 OK\r\nx-long: " + std::string(200 * 1024, 'x') + "\r\n\r\n";
    runRows({
        {"status code not a number", "h1", {raw("HTTP/1.1 abc\r\n\r\n")}, Outcome::beforeHead()},
        // Refused by libcurl 7.88 itself; by our own rule where libcurl 8
        // lets it through (see HeadLineRules).
        {"status code of four digits",
         "h1",
         {raw(std::string("HTTP/1.1 2000 OK\r\n\r\n") + kCredentials)},
         Outcome::beforeHead()},
        // Let through by libcurl 7.88 and 8 alike, refused by our own rule
        // alone: its reason is the failure's.
        {"a letter straight after the status code",
         "h1",
         {raw(std::string("HTTP/1.1 200X OK\r\n\r\n") + kCredentials)},
         Outcome::exactly("Post " + server().url("h1") +
                          "/api/v1/apps: malformed HTTP status line: the code is not three digits")},
        // 0x1A | 0x20 is ':': a name compared with the case bit masked off
        // would read this as "Location: /hijacked: x" and post there.
        {"a field name that differs from Location in more than case",
         "h1",
         {raw("HTTP/1.1 307 Temporary Redirect\r\nLocation\x1a/hijacked: x\r\ncontent-length: 0\r\n\r\n"),
          answer(200, kCredentials)},
         Outcome::exactly("bad request: 307 Temporary Redirect")},
        // Trailers are read only where the reader still waits for the
        // answer (once the credentials end it stops the transfer): neither a
        // status line nor held to a head's rules, they leave its verdict.
        {"a trailer of a chunked answer is not a head line",
         "h1",
         {raw(std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n") +
              chunk(R"({"id":42,"client_id":"cid-1")") + "0\r\nHTTP/x: 1\r\n\r\n")},
         Outcome::exactly("unexpected EOF")},
        {"not HTTP at all", "h1", {raw(std::string("HTTX/1.1 200 OK\r\n\r\n") + kCredentials)}, Outcome::beforeHead()},
        {"garbage", "h1", {raw("\x01\x02\xff\xfe garbage \x7f\r\n\r\n")}, Outcome::beforeHead()},
        // libcurl's words: "Too large response headers: ..." (7.88), "Too
        // many response headers, 5000 is max" (8.14).
        {"interim answers without end", "h1", {raw(interims)}, Outcome::beforeHead("response headers")},
        {"one header field of 200 KiB", "h1", {raw(longField)}, Outcome::beforeHead()},
        {"2 MiB of header fields over http/1.1",
         "h1",
         {answer(200, kCredentials, {{"bigHeaders", 2 * kMiB}})},
         Outcome::beforeHead()},
        {"900 KiB of header fields over h2",
         "main",
         {answer(200, kCredentials, {{"bigHeaders", 900 * 1024}})},
         Outcome::beforeHead()},
        {"a field folded onto the status line",
         "h1",
         {raw(std::string("HTTP/1.1 200 OK\r\n content-length: 3\r\n\r\n") + kCredentials)},
         Outcome::beforeHead()},
        {"a switch to another protocol that was not asked for",
         "h1",
         {raw(std::string("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\n"
                          "upgrade: websocket\r\n\r\n") +
              kCredentials)},
         Outcome::exactly("Post " + server().url("h1") +
                          "/api/v1/apps: connection closed inside the head of the answer")},
        // libcurl's words: "... in chunked-encoding" (7.88), "chunk
        // hex-length ..." (8.14).
        {"a chunk size that is not hexadecimal",
         "h1",
         {raw(std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n") + kCredentials)},
         Outcome::afterHead("chunk")},
        {"a chunk size beyond any integer",
         "h1",
         {raw(std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n") +
              kCredentials)},
         Outcome::afterHead("chunk")},
        {"gzip that is not gzip",
         "h1",
         {raw("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ncontent-length: 20\r\n\r\n"
              "not gzip, just text.")},
         Outcome::afterHead("unencoding")},
        {"a negative Content-Length",
         "h1",
         {raw(std::string("HTTP/1.1 200 OK\r\ncontent-length: -5\r\n\r\n") + kCredentials)},
         Outcome::beforeHead("Content-Length")},
        {"Content-Length shorter than the body over http/1.1",
         "h1",
         {answer(200, kCredentials, {{"contentLength", 10}})},
         Outcome::exactly("unexpected EOF")},
        // libcurl's words: "... PROTOCOL_ERROR (err 1)" (7.88, 8.14),
        // "... error -505: Protocol error" (8.23).
        {"Content-Length shorter than the body over h2",
         "main",
         {answer(200, kCredentials, {{"contentLength", 10}})},
         Outcome::failure("protocol")},
        {"Content-Length longer than the body, then the connection ends",
         "h1",
         {raw("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"client_id\":\"cid")},
         Outcome::afterHead()},
        {"Content-Length longer than a body that is complete",
         "h1",
         {answer(200, kCredentials, {{"contentLength", 1000}})},
         Outcome::issued()},
        {"Content-Length longer than a body that is cut",
         "main",
         {answer(200, R"({"client_id":"cid)", {{"contentLength", 1000}})},
         Outcome::afterHead()},
        {"stream reset inside the body",
         "main",
         {answer(200, R"({"client_id":"cid)", {{"h2", "rst"}})},
         Outcome::afterHead()},
        {"GOAWAY inside the body",
         "main",
         {answer(200, R"({"client_id":"cid)", {{"h2", "goaway"}})},
         Outcome::afterHead()},
        {"stream reset after a complete object",
         "main",
         {answer(200, kCredentials, {{"h2", "rst"}})},
         Outcome::issued()},
        {"an answer behind a redirect's empty body is never read",
         "h1",
         {json::object{{"status", 302},
                       {"headers", json::array{json::array{"location", "/next"}}},
                       {"contentLength", 0},
                       {"body", std::string("HTTP/1.1 200 OK\r\ncontent-length: 57\r\n\r\n") +
                                    R"({"id":1,"client_id":"smuggled","client_secret":"smuggl"})"}},
          answer(200, kCredentials)},
         Outcome::issued(),
         800ms,
         3s,
         2},
        {"a connection that dies after a redirect is not tried again",
         "main",
         {redirect(307, "/again"), answer(200, kCredentials, {{"cut", "head"}}), answer(200, kCredentials)},
         Outcome::failure("Post " + server().url("main") + "/again: "),
         800ms,
         3s,
         2},
        {"the same over http/1.1",
         "h1",
         {redirect(307, "/again"), raw(""), answer(200, kCredentials)},
         Outcome::failure("Post " + server().url("h1") + "/again: "),
         800ms,
         3s,
         2},
    });
}

TEST_F(ExchangeRobustness, RedirectLoopAcrossHostsStopsAtTheTenthRequest) {
    struct Hop {
        std::string location;
        const char* port;
    };
    std::vector<Hop> cycle{
        {"https://localhost:" + std::to_string(server().port("h1")) + "/b", "h1"},
        {server().url("main", "/a"), "main"},
        {server().url("plain", "/c"), "plain"},
    };
    if (server().hasPort("main6")) {
        cycle.push_back({"https://[::1]:" + std::to_string(server().port("main6")) + "/d", "main6"});
    }
    std::vector<json::object> answers;
    std::vector<std::string> expectedPorts{"main"};
    for (size_t i = 0; i < 12; ++i) {
        answers.push_back(redirect(i % 2 ? 302 : 307, cycle[i % cycle.size()].location));
        expectedPorts.push_back(cycle[i % cycle.size()].port);
    }
    expectedPorts.resize(10);
    script(answers);
    const auto started = Clock::now();
    const auto result = Registration{}(server().url("main"));
    EXPECT_LT(Clock::now() - started, 3s * timeScale());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Post " + cycle[9 % cycle.size()].location + ": stopped after 10 redirects");
    std::vector<std::string> ports;
    for (const auto& request : server().requests()) {
        ports.push_back(text(request, "port"));
    }
    EXPECT_EQ(ports, expectedPorts);
}

/// Credentials in an address go to its own host only, and no failure text
/// shows the password.
TEST_F(ExchangeRobustness, CredentialsGoOnlyWhereTheyBelong) {
    const std::string h1 = "localhost:" + std::to_string(server().port("h1"));
    const std::string main = "127.0.0.1:" + std::to_string(server().port("main"));
    const std::string ann = "Basic " + base64("ann:s3cret");
    const std::string bob = "Basic " + base64("bob:hunter2");
    struct Row {
        const char* name;
        std::string start;
        std::vector<json::object> answers;
        std::vector<std::vector<std::string>> authorizations;  // per request received
        std::string failure;                                   // empty: the registration succeeds
    };
    std::vector<json::object> loop;
    for (int i = 0; i < 10; ++i) {
        loop.push_back(redirect(302, "https://ann:s3cret@" + main + "/loop"));
    }
    const std::vector<std::vector<std::string>> annAfterTheFirst{{},    {ann}, {ann}, {ann}, {ann},
                                                                 {ann}, {ann}, {ann}, {ann}, {ann}};
    const Row rows[] = {
        {"a Location's credentials go to its host, not to the first",
         server().url("main"),
         {redirect(302, "https://ann:s3cret@" + h1 + "/next"), answer(200, kCredentials)},
         {{}, {ann}},
         ""},
        {"the first address's credentials stay off another host",
         "https://bob:hunter2@" + main,
         {redirect(307, "https://" + h1 + "/next"), answer(200, kCredentials)},
         {{bob}, {}},
         ""},
        {"a relative Location keeps the host and its credentials",
         "https://bob:hunter2@" + main,
         {redirect(302, "/next"), answer(200, kCredentials)},
         {{bob}, {bob}},
         ""},
        {"a Location's credentials to a host that fails verification",
         server().url("main"),
         {redirect(302, "https://ann:s3cret@localhost:" + std::to_string(server().port("unknownca")) + "/next")},
         {{}},
         "Post https://ann:***@localhost:" + std::to_string(server().port("unknownca")) + "/next: SSL "},
        {"a Location's credentials to a port where nothing listens",
         server().url("main"),
         {redirect(302, "https://ann:s3cret@127.0.0.1:1/next")},
         {{}},
         "Post https://ann:***@127.0.0.1:1/next: "},
        {"a Location's credentials for another scheme",
         server().url("main"),
         {redirect(303, "ftp://ann:s3cret@" + main + "/x")},
         {{}},
         "Post ftp://ann:***@" + main + "/x: unsupported protocol scheme \"ftp\""},
        {"a Location's credentials and a server that goes silent",
         server().url("main"),
         {redirect(302, "https://ann:s3cret@" + h1 + "/next"), answer(200, "", {{"stall", "head"}})},
         {{}, {ann}},
         "Post https://ann:***@" + h1 + "/next: no data from the server for 800 ms"},
        {"a Location with credentials that does not parse",
         server().url("main"),
         {redirect(302, "https://ann:s3cret@localhost:12ab/next")},
         {{}},
         "Post " + server().url("main") +
             R"(/api/v1/apps: failed to parse Location header "https://ann:***@localhost:12ab/next": invalid port)"
             R"( ":12ab" after host)"},
        {"a loop with credentials in every Location", server().url("main"), loop, annAfterTheFirst,
         "Post https://ann:***@" + main + "/loop: stopped after 10 redirects"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        script(row.answers);
        Registration run;
        run.limits = stallingAfter(800ms);
        const auto result = run(row.start);
        if (row.failure.empty()) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with(row.failure)) << result.error().message;
            EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos) << result.error().message;
            EXPECT_EQ(result.error().message.find("hunter2"), std::string::npos) << result.error().message;
        }
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), row.authorizations.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            EXPECT_EQ(headerValues(requests[i], "authorization"), row.authorizations[i]);
            EXPECT_TRUE(headerValues(requests[i], "proxy-authorization").empty());
            for (const auto& referer : headerValues(requests[i], "referer")) {
                EXPECT_EQ(referer.find('@'), std::string::npos) << referer;
            }
        }
    }
}

/// The proxy's credentials go to the proxy, the server's to the server.
TEST_F(ExchangeRobustness, ProxyAndServerCredentialsStayApart) {
    const std::string proxy = "127.0.0.1:" + std::to_string(server().port("proxy"));
    {
        SCOPED_TRACE("through a proxy that wants its own");
        script({answer(200, kCredentials)});
        Registration run;
        run.proxies = proxyFrom({{"HTTPS_PROXY", "http://pat:pr0xy@" + proxy}});
        const auto result = run("https://ann:s3cret@stand-in.test");
        ASSERT_TRUE(result) << result.error().message;
        const auto tunnels = server().proxyRequests();
        ASSERT_EQ(tunnels.size(), 1u);
        EXPECT_EQ(headerValues(tunnels[0], "proxy-authorization"),
                  std::vector<std::string>{"Basic " + base64("pat:pr0xy")});
        EXPECT_TRUE(headerValues(tunnels[0], "authorization").empty());
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(headerValues(requests[0], "authorization"),
                  std::vector<std::string>{"Basic " + base64("ann:s3cret")});
        EXPECT_TRUE(headerValues(requests[0], "proxy-authorization").empty());
    }
    struct Row {
        const char* name;
        std::string variable;
        const char* proxyScript;
    };
    const Row rows[] = {
        {"a proxy that refuses its credentials", "http://pat:pr0xy@" + proxy, R"([{"connect":407}])"},
        {"a malformed proxy setting with a password", "http://pat:pr0xy@" + proxy + "x", "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server().reset();
        server().scriptProxy(row.proxyScript);
        Registration run;
        run.proxies = proxyFrom({{"HTTPS_PROXY", row.variable}});
        const auto result = run("https://ann:s3cret@stand-in.test");
        ASSERT_FALSE(result);
        const std::string& message = result.error().message;
        EXPECT_TRUE(message.starts_with("Post https://ann:***@stand-in.test/api/v1/apps: ")) << message;
        EXPECT_EQ(message.find("pr0xy"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_TRUE(server().requests().empty());
    }
}

// ---- Children of the test process: what they find is written to
// standard error for EXPECT_EXIT to match, and they end with _exit, so
// that no destructor of the parent's (the stand-in's among them) runs twice.

void report(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string failureOrIssued(const Result<RegisteredApplication>& result) {
    return result ? "registered " + result->clientId : result.error().message;
}

std::string failedCall(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// Moves this process into a mount namespace of its own, whose mounts under
/// `within` reach no other namespace. Gives the reason when that cannot be
/// done here.
std::string privateMounts(const std::string& within) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return failedCall("unshare(CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) {
            return failedCall("making / private");
        }
        // In a chroot "/" is a directory, not a mount: the mount that holds
        // `within` is then `within` itself, or lies outside this root, where
        // its propagation cannot be changed (and the caller's bind mounts
        // could reach the namespace that made the chroot).
        if (::mount(nullptr, within.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "/ is no mount point here (a chroot), and the mount that holds " + within +
                   " lies outside this root";
        }
    }
    return {};
}

/// Why `setUp` cannot be done in a child of this process here, or nothing
/// when it can: it runs in a child of its own, so that the test process
/// keeps its namespaces.
std::string whyAChildCannot(const std::function<std::string()>& setUp) {
    int reasonPipe[2];
    if (::pipe2(reasonPipe, O_CLOEXEC) != 0) {
        return failedCall("pipe2");
    }
    const pid_t probe = ::fork();
    if (probe == 0) {
        const std::string reason = setUp();
        (void)!::write(reasonPipe[1], reason.data(), reason.size());
        ::_exit(reason.empty() ? 0 : 1);
    }
    ::close(reasonPipe[1]);
    std::string whyNot;
    char buffer[512];
    for (ssize_t got = 0; (got = ::read(reasonPipe[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            whyNot.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(reasonPipe[0]);
    int status = 0;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe) {
        return failedCall("fork or waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return whyNot.empty() ? "its set-up ended abnormally" : whyNot;
    }
    return {};
}

/// Sends this process's name lookups to a name server on 127.0.0.1:53 that
/// takes every query and never answers: /etc/resolv.conf and the hosts
/// line of /etc/nsswitch.conf replaced by bind mounts in a mount namespace
/// of its own, whose mounts reach no other namespace. Gives the reason
/// when that cannot be done here.
std::string silenceNameLookups(const std::filesystem::path& dir) {
    if (std::string reason = privateMounts("/etc"); !reason.empty()) {
        return reason;
    }
    // A wait long enough to show, short enough for a failing run to end.
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
    std::ofstream(dir / "nsswitch.conf") << "hosts: dns\n";
    for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
        const std::string target = std::string("/etc/") + name;
        if (::mount((dir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return failedCall("bind-mounting /etc file");
        }
    }
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failedCall("binding 127.0.0.1:53");
    }
    return {};  // the socket stays open, unread, for the rest of the child
}

// getaddrinfo waits out the name server's timeout in a thread of libcurl's;
// the connect limit must end the exchange all the same, not the wait.
TEST_F(ExchangeRobustness, ANameServerThatNeverAnswersIsBoundByTheConnectLimit) {
    const testing_support::ScratchDir scratch;
    // Whether this host lets a child set it up; if not, say why and skip.
    if (const std::string whyNot = whyAChildCannot([&] { return silenceNameLookups(scratch.path()); });
        !whyNot.empty()) {
        GTEST_SKIP() << "no private name server here: " << whyNot;
    }
    EXPECT_EXIT(
        {
            if (const std::string reason = silenceNameLookups(scratch.path()); !reason.empty()) {
                report(reason);
                ::_exit(2);
            }
            Registration run;
            run.limits.connectTimeout = 1s;
            const auto started = Clock::now();
            const auto result = run("https://never-answered.test");
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            report(failureOrIssued(result) + " (took " + std::to_string(took.count()) + " ms)");
            ::_exit(took < 4s * timeScale() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Post https://never-answered\\.test/api/v1/apps: connection timed out after 1000 ms \\(took [0-9]+ ms\\)");
}

/// libcurl's built-in CA file and directory (Debian's: a bundle inside
/// /etc/ssl/certs, and that directory), empty where it has none.
struct BuiltInTrust {
    std::string file;
    std::string directory;

    /// Whether the file lies in the directory, so that a root put there is
    /// in both.
    bool fileInDirectory() const {
        return std::filesystem::path(file).parent_path() == std::filesystem::path(directory);
    }
};

BuiltInTrust builtInTrust() {
    BuiltInTrust found;
    const registration::CurlEasy handle(curl_easy_init());
    char* file = nullptr;
    char* directory = nullptr;
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
        found.file = file;
    }
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &directory) == CURLE_OK && directory != nullptr) {
        found.directory = directory;
    }
    return found;
}

/// Puts the stand-in's root where libcurl looks by itself: a directory of
/// `dir` holding it under its subject hash, and as the built-in file when
/// that lies inside, bind-mounted over the built-in directory in a mount
/// namespace of this process's own. Gives the reason when that cannot be
/// done here.
std::string trustTheStandInByDefault(const std::filesystem::path& dir, const BuiltInTrust& builtIn) {
    if (std::string reason = privateMounts(builtIn.directory.starts_with("/etc/") ? "/etc" : builtIn.directory);
        !reason.empty()) {
        return reason;
    }
    const std::filesystem::path hashed = dir / "hashed";
    std::filesystem::create_directory(hashed);
    std::error_code failed;
    const auto replacing = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy(server().certDir(), hashed, replacing | std::filesystem::copy_options::recursive, failed);
    if (failed) {
        return "copying the hashed root: " + failed.message();
    }
    if (builtIn.fileInDirectory()) {
        std::filesystem::copy_file(server().caFile(), hashed / std::filesystem::path(builtIn.file).filename(),
                                   replacing, failed);
        if (failed) {
            return "copying the root: " + failed.message();
        }
    }
    if (::mount(hashed.c_str(), builtIn.directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failedCall("bind-mounting the built-in CA directory");
    }
    return {};
}

// libcurl's own CA file and directory must not count beside the trust
// store: with the stand-in's root in both, a store that names another
// bundle refuses the chain. Plain libcurl in the same namespace, trusting
// its defaults, takes it: the root is where it looks.
TEST_F(ExchangeRobustness, OnlyTheNamedStoreVerifies) {
    const BuiltInTrust builtIn = builtInTrust();
    if (builtIn.directory.empty()) {
        GTEST_SKIP() << "this libcurl has no built-in CA directory to put the root in";
    }
    const testing_support::ScratchDir scratch;
    if (const std::string whyNot = whyAChildCannot([&] { return trustTheStandInByDefault(scratch.path(), builtIn); });
        !whyNot.empty()) {
        GTEST_SKIP() << "no private CA directory here: " << whyNot;
    }
    const std::string address = server().url("main");
    // Plain libcurl trusting its built-in directory alone, then its built-in
    // file alone where that lies in the directory.
    const bool fileInside = builtIn.fileInDirectory();
    const auto plainLibcurl = [&](CURLoption left, const char* name) {
        const registration::CurlEasy plain(curl_easy_init());
        curl_easy_setopt(plain.get(), CURLOPT_URL, address.c_str());
        curl_easy_setopt(plain.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(plain.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(plain.get(), left, nullptr);
        const CURLcode code = curl_easy_perform(plain.get());
        report(std::string(name) + " alone: " + curl_easy_strerror(code));
        return code == CURLE_OK;
    };
    const auto inAChild = [&] {
        if (const std::string reason = trustTheStandInByDefault(scratch.path(), builtIn); !reason.empty()) {
            report(reason);
            ::_exit(2);
        }
        const bool byDefault = plainLibcurl(CURLOPT_CAINFO, "the built-in directory") &&
                               (!fileInside || plainLibcurl(CURLOPT_CAPATH, "the built-in file"));
        Registration run;
        run.trust = {server().dir() + "/unknown-ca.pem", ""};
        report(failureOrIssued(run(address)));
        ::_exit(byDefault ? 0 : 1);
    };
    EXPECT_EXIT(inAChild(), ::testing::ExitedWithCode(0),
                std::string("the built-in directory alone: No error\n") +
                    (fileInside ? "the built-in file alone: No error\n" : "") + "Post " + address +
                    "/api/v1/apps: SSL certificate .*unable to get local issuer certificate");
}

// A peer that resets the connection while the request is going out ends
// the transfer with a failure, with SIGPIPE ignored as the transport's
// caller keeps it.
TEST_F(ExchangeRobustness, APeerGoneWhileTheRequestIsWrittenIsAFailureNotSigpipe) {
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_IGN);
            auto settings = testing_support::settingsFor(server().url("tlsdrop"));
            settings.website.assign(std::size_t{16} << 20, 'w');  // far more than any socket buffer holds
            auto transport = registration::CurlTransport::create(stallingAfter(5s), {}, testing_support::testCaOnly());
            if (!transport) {
                report(transport.error().message);
                ::_exit(2);
            }
            const auto result = registerApplication(registration::Context{}, settings, *transport);
            report(failureOrIssued(result));
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "Post https://127\\.0\\.0\\.1:[0-9]+/api/v1/apps: .+");
}

}  // namespace
