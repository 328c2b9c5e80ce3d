// Hostile servers and bad input: answers that never end, answers too large
// to take, heads and bodies that stall, break or lie, redirects to other
// schemes and hosts, and settings that other tools would honour. Each case
// has an expected outcome and a bound on the time it takes; the runs of the
// built command also a bound on its peak memory.
//
// The library-level cases drive registerApplication over CurlTransport with
// short limits; the command-level ones run the built createtoken through the
// stand-in's CONNECT proxy. A summary line per group is printed after the
// last test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/exchange.h"
#include "shell/curl_transport.h"
#include "support/command_runner.h"
#include "support/registration_run.h"
#include "support/standin.h"

#ifndef CREATETOKEN_BINARY
#error "CREATETOKEN_BINARY must name the built createtoken"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registration::CurlTransport;
using registration::RegisteredApplication;
using registration::Result;
using registration::TransportSettings;
using standin::headerValues;
using standin::server;
using testing_support::CommandOptions;
using testing_support::CommandRun;
using testing_support::describe;
using testing_support::kCredentials;
using testing_support::kIssued;
using testing_support::proxyFrom;
using testing_support::Registration;
using testing_support::runCommand;
using testing_support::timeScale;
using testing_support::underWrapper;

namespace json = boost::json;

// ------------------------------------------------------------------ summary

/// Cases passed per group, the time they took, and the highest peak memory
/// of the command runs that a group measured; printed once the last test
/// is done.
class Summary final : public ::testing::Environment {
public:
    void record(const std::string& group, bool passed, Clock::duration took, long maxRssKb) {
        const std::lock_guard lock(mutex_);
        Group& g = groups_[group];
        ++g.cases;
        g.passed += passed ? 1 : 0;
        g.took += took;
        g.peakKb = std::max(g.peakKb, maxRssKb);
    }

    void TearDown() override {
        for (const auto& [name, g] : groups_) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g.took).count();
            std::printf("robustness: %-26s %2d/%-2d cases passed in %5.1f s", name.c_str(), g.passed, g.cases,
                        static_cast<double>(ms) / 1000.0);
            if (g.peakKb > 0) {
                std::printf(", peak memory of the command %ld KiB", g.peakKb);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Group {
        int cases = 0;
        int passed = 0;
        Clock::duration took{};
        long peakKb = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Group> groups_;
};

// gtest owns it; registered before main so that it is torn down last.
Summary* const summary = static_cast<Summary*>(::testing::AddGlobalTestEnvironment(new Summary));

int failuresSoFar() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

/// One row of a table: traced by name, and counted in its group as passed
/// when no failure was recorded while it lived.
class Case {
public:
    Case(std::string group, const std::string& name)
        : group_(std::move(group)), trace_(__FILE__, __LINE__, name), failuresBefore_(failuresSoFar()) {}
    ~Case() { summary->record(group_, failuresSoFar() == failuresBefore_, Clock::now() - started_, maxRssKb_); }
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    void measured(long maxRssKb) { maxRssKb_ = std::max(maxRssKb_, maxRssKb); }

private:
    std::string group_;
    ::testing::ScopedTrace trace_;
    int failuresBefore_;
    Clock::time_point started_ = Clock::now();
    long maxRssKb_ = 0;
};

// ---------------------------------------------------------------- answers

const std::string kCap = "answer exceeds 1048576 bytes before its first JSON value ends";
constexpr long long kGiB = 1LL << 30;
constexpr long long kMiB = 1LL << 20;

/// A JSON answer entry for the stand-in, with more options merged in.
json::object answer(long status, std::string_view body, json::object more = {}) {
    json::object entry{{"status", status}, {"body", body}};
    entry["headers"] = json::array{json::array{"content-type", "application/json"}};
    for (auto& [key, value] : more) {
        entry[key] = value;
    }
    return entry;
}

json::object redirect(long status, std::string_view location) {
    return {{"status", status}, {"headers", json::array{json::array{"location", location}}}};
}

json::object raw(std::string_view bytes, bool stall = false) {
    json::object entry{{"status", 200}, {"raw", bytes}};
    if (stall) {
        entry["stall"] = true;
    }
    return entry;
}

void script(std::vector<json::object> entries) {
    json::array array;
    for (auto& entry : entries) {
        array.push_back(std::move(entry));
    }
    server().script(array);
}

std::string text(const json::value& object, const char* key) {
    const auto& member = object.at(key);
    return member.is_null() ? std::string("(null)") : std::string(member.as_string());
}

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

// ----------------------------------------------------------- library level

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
        Failure,     ///< either of the two: where the head lands is a race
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
        case Outcome::Kind::Failure: EXPECT_NE(message.find(expected.text), std::string::npos) << message; break;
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

void runRows(const std::string& group, const std::vector<ExchangeRow>& rows) {
    for (const ExchangeRow& row : rows) {
        Case c(group, row.name);
        server().reset();
        script(row.answers);
        Registration run;
        run.limits = stallingAfter(row.stall);
        const auto started = Clock::now();
        const auto result = run(server().url(row.port));
        const auto took = Clock::now() - started;
        expectOutcome(result, row.expected, server().url(row.port));
        EXPECT_LT(took, row.bound * timeScale())
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(server().requests().size(), row.requests);
    }
}

class Robustness : public ::testing::Test {
protected:
    void SetUp() override { server().reset(); }
};

// Stalls before the head (on h2) and inside the body (on http/1.1), a head
// cut short and a body cut short on http/1.1 are in
// exchange_integration_test.cpp; these are the other halves.
TEST_F(Robustness, StallsDripsAndCuts) {
    const std::string stalled = "no data from the server for 800 ms";
    json::array drip{json::object{{"data", R"({"id":42,"client_id":"cid-1","client_secret":"sec/ret+)"}}};
    for (const char* byte : {"1", "\"", "}"}) {
        drip.push_back(json::object{{"data", byte}, {"delayMs", 1000}});
    }
    json::array slowDrip{json::object{{"data", R"({"id":42,"client_id":"cid-1")"}},
                         json::object{{"data", ","}, {"delayMs", 2500}}};
    runRows("stalls, drips and cuts",
            {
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
                {"silence inside the body over h2",
                 "main",
                 {answer(200, R"({"client_id":)", {{"stall", "body"}})},
                 Outcome::exactly(stalled)},
                {"a drip of one byte a second, within the stall bound",
                 "h1",
                 {answer(200, "", {{"chunks", drip}})},
                 Outcome::issued(),
                 1500ms,
                 6s},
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

TEST_F(Robustness, MalformedHeadsAndLyingLengths) {
    std::string interims;
    while (interims.size() < 400 * 1024) {
        interims += "HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n";
    }
    const std::string longField = "HTTP/1.1 200 OK\r\nx-long: " + std::string(200 * 1024, 'x') + "\r\n\r\n";
    runRows("malformed heads and bodies",
            {
                {"status code not a number", "h1", {raw("HTTP/1.1 abc\r\n\r\n")}, Outcome::beforeHead()},
                {"status code of four digits",
                 "h1",
                 {raw(std::string("HTTP/1.1 2000 OK\r\n\r\n") + kCredentials)},
                 Outcome::beforeHead()},
                {"not HTTP at all",
                 "h1",
                 {raw(std::string("HTTX/1.1 200 OK\r\n\r\n") + kCredentials)},
                 Outcome::beforeHead()},
                {"garbage", "h1", {raw("\x01\x02\xff\xfe garbage \x7f\r\n\r\n")}, Outcome::beforeHead()},
                {"interim answers without end", "h1", {raw(interims)}, Outcome::beforeHead("Too large")},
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
                {"a chunk size that is not hexadecimal",
                 "h1",
                 {raw(std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n") + kCredentials)},
                 Outcome::afterHead("chunked")},
                {"a chunk size beyond any integer",
                 "h1",
                 {raw(std::string("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n") +
                      kCredentials)},
                 Outcome::afterHead("chunked")},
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
                {"Content-Length shorter than the body over h2",
                 "main",
                 {answer(200, kCredentials, {{"contentLength", 10}})},
                 Outcome::failure("PROTOCOL_ERROR")},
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

TEST_F(Robustness, RedirectsToOtherSchemesAreRefusedUnread) {
    // Every host is the plain port, so that a request made there would show.
    const std::string here = "127.0.0.1:" + std::to_string(server().port("plain"));
    struct Target {
        long status;
        std::string location;
        std::string shown;  // empty: the Location itself
        const char* scheme;
    };
    const Target targets[] = {
        {301, "file:///etc/passwd", "", "file"},
        {302, "FILE:///etc/passwd", "file:///etc/passwd", "file"},
        {303, "file://localhost/etc/shadow", "", "file"},
        {307, "ftp://" + here + "/pub/file", "", "ftp"},
        {308, "gopher://" + here + "/1", "", "gopher"},
        {301, "data:application/json;base64,e30=", "", "data"},
        {302, "javascript:alert(document.domain)", "javascript:alert%28document.domain%29", "javascript"},
        {303, "dict://" + here + "/d:credentials", "", "dict"},
        {307, "ldap://" + here + "/dc=example,dc=org", "", "ldap"},
        {308, "telnet://" + here, "", "telnet"},
        {301, "tftp://" + here + "/boot", "", "tftp"},
        {302, "smb://" + here + "/share", "", "smb"},
        {303, "scp://" + here + "/etc/passwd", "", "scp"},
        {307, "sftp://" + here + "/etc/passwd", "", "sftp"},
        {308, "imap://" + here + "/INBOX", "", "imap"},
        {301, "pop3://" + here + "/1", "", "pop3"},
        {302, "smtp://" + here, "", "smtp"},
        {303, "rtsp://" + here + "/stream", "", "rtsp"},
        {307, "mqtt://" + here + "/topic", "", "mqtt"},
        {308, "ws://" + here + "/socket", "", "ws"},
        {301, "wss://" + here + "/socket", "", "wss"},
        {302, "https+unix://" + here + "/x", "", "https+unix"},
    };
    std::vector<ExchangeRow> rows;
    for (const Target& t : targets) {
        const std::string shown = t.shown.empty() ? t.location : t.shown;
        rows.push_back({t.scheme,
                        "main",
                        {redirect(t.status, t.location)},
                        Outcome::exactly("Post " + shown + ": unsupported protocol scheme \"" + t.scheme + "\"")});
    }
    runRows("redirects to other schemes", rows);
}

TEST_F(Robustness, RedirectLoopAcrossHostsStopsAtTheTenthRequest) {
    Case c("redirect loops", "across four origins and both protocols");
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
    EXPECT_LT(Clock::now() - started, 3s);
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
TEST_F(Robustness, CredentialsGoOnlyWhereTheyBelong) {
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
        Case c("credentials", row.name);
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
TEST_F(Robustness, ProxyAndServerCredentialsStayApart) {
    const std::string proxy = "127.0.0.1:" + std::to_string(server().port("proxy"));
    {
        Case c("credentials", "through a proxy that wants its own");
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
        Case c("credentials", row.name);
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

// ------------------------------------------------------------ command level

const std::string kServer = CREATETOKEN_BUILT_IN_SERVER;
const std::string kHost = kServer.substr(std::string_view("https://").size());
const std::string kFirstAddress = kServer + "/api/v1/apps";
const std::string kIssuedLines = "client-id    : cid-1\nclient-secret: sec/ret+1\n";

/// Room over the peak memory of a plain registration that any run may
/// take: far more than the readers keep (at most the 1 MiB cap), far less
/// than the answers here would take if held whole.
constexpr long kMemoryRoomKb = 16 * 1024;

/// The built-in host lands on this stand-in port instead of main.
void routeHostTo(std::string_view port) {
    server().scriptProxy(json::serialize(json::object{{"map", {{kHost, port}}}}));
}

CommandOptions command() {
    CommandOptions options;
    options.program = CREATETOKEN_BINARY;
    options.environment = testing_support::proxiedEnvironment();
    return options;
}

/// The message of a failure line, after its date and time.
std::string failureMessage(const std::string& err) {
    static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (err.size() < 21 || !std::regex_match(err.substr(0, 20), kStamp) || !err.ends_with('\n')) {
        ADD_FAILURE() << "not one dated failure line: \"" << err << "\"";
        return err;
    }
    return err.substr(20, err.size() - 21);
}

/// What a run of the command must end with.
struct Ending {
    std::string out;      ///< exact; the success lines or nothing
    std::string message;  ///< the failure line's message; empty on success
    bool prefixOnly = false;
};

Ending printsCredentials() { return {kIssuedLines, ""}; }
Ending failsWith(std::string message) { return {"", std::move(message)}; }
Ending failsStartingWith(std::string message) { return {"", std::move(message), true}; }

struct CommandRow {
    const char* name;
    const char* port;  ///< where the built-in host is routed
    std::vector<json::object> answers;
    Ending ending;
    std::chrono::milliseconds bound = 3s;
};

long baselineKb();

/// Runs the command once and checks the ending, the time it took and its
/// peak memory; returns the run for further checks.
CommandRun runAndCheck(Case& c, const CommandOptions& options, const Ending& ending, std::chrono::milliseconds bound) {
    const CommandRun run = runCommand(options);
    c.measured(run.maxRssKb);
    EXPECT_EQ(run.out, ending.out) << describe(run);
    if (ending.message.empty()) {
        EXPECT_EQ(run.exitStatus, 0) << describe(run);
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.exitStatus, 1) << describe(run);
        const std::string message = failureMessage(run.err);
        if (ending.prefixOnly) {
            EXPECT_TRUE(message.starts_with(ending.message)) << message;
        } else {
            EXPECT_EQ(message, ending.message);
        }
    }
    EXPECT_LT(run.took, bound * timeScale()) << describe(run);
    if (!underWrapper()) {  // under a wrapper the figure is the wrapper's
        EXPECT_LT(run.maxRssKb, baselineKb() + kMemoryRoomKb) << describe(run);
    }
    return run;
}

/// The peak memory of a plain registration, measured once, before the
/// first run that is held to it.
long baselineKb() {
    static const long measured = [] {
        Case c("command baseline", "a plain registration");
        server().reset();
        server().script(json::array{answer(200, kCredentials)});
        const CommandRun run = runCommand(command());
        EXPECT_EQ(run.out, kIssuedLines) << describe(run);
        c.measured(run.maxRssKb);
        server().reset();
        return run.maxRssKb;
    }();
    return measured;
}

void runCommandRows(const std::string& group, const std::vector<CommandRow>& rows) {
    for (const CommandRow& row : rows) {
        Case c(group, row.name);
        server().reset();
        routeHostTo(row.port);
        script(row.answers);
        runAndCheck(c, command(), row.ending, row.bound);
    }
}

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        baselineKb();
        server().reset();
    }
};

TEST_F(Command, AnswersThatGoOnAfterTheirObject) {
    const std::string block(16 * 1024, 'x');
    runCommandRows(
        "answers without end",
        {
            {"a stream without end after the object over h2",
             "main",
             {answer(200, kCredentials, {{"endless", block}})},
             printsCredentials()},
            {"the same over http/1.1", "h1", {answer(200, kCredentials, {{"endless", block}})}, printsCredentials()},
            {"silence after the object, the answer never ends",
             "main",
             {answer(200, kCredentials, {{"stall", "body"}})},
             printsCredentials()},
            {"the same over http/1.1", "h1", {answer(200, kCredentials, {{"stall", "body"}})}, printsCredentials()},
            {"4 GiB of gzip after the object",
             "main",
             {answer(200, kCredentials, {{"gzip", true}, {"fill", 4 * kGiB}})},
             printsCredentials()},
            {"50 MiB of blanks after the object",
             "h1",
             {answer(200, kCredentials, {{"fill", 50 * kMiB}})},
             printsCredentials()},
            {"a redirect whose body never ends",
             "main",
             {json::object{
                  {"status", 302}, {"headers", json::array{json::array{"location", "/next"}}}, {"endless", block}},
              answer(200, kCredentials)},
             printsCredentials()},
        });
}

TEST_F(Command, AnswersLargerThanTheCap) {
    // fill makes the bulk as it is sent, so that no process holds it whole.
    runCommandRows("answers beyond the cap",
                   {
                       {"a string member of 50 MiB over h2",
                        "main",
                        {answer(200, R"({"id":42,"client_id":")", {{"fill", 50 * kMiB}})},
                        failsWith(kCap)},
                       {"the same over http/1.1",
                        "h1",
                        {answer(200, R"({"id":42,"client_id":")", {{"fill", 50 * kMiB}})},
                        failsWith(kCap)},
                       {"gzip that inflates to 4 GiB of blanks",
                        "main",
                        {answer(200, "", {{"gzip", true}, {"fill", 4 * kGiB}})},
                        failsWith(kCap)},
                       {"gzip that inflates to a 4 GiB string",
                        "h1",
                        {answer(200, R"({"client_secret":")", {{"gzip", true}, {"fill", 4 * kGiB}})},
                        failsWith(kCap)},
                       {"a refusal whose body inflates to 4 GiB",
                        "main",
                        {answer(422, R"({"error":")", {{"gzip", true}, {"fill", 4 * kGiB}})},
                        failsWith("bad request: 422 Unprocessable Entity")},
                   });
}

/// A home directory with the settings files of other tools: a .curlrc
/// that turns verification off, a .netrc with credentials for the
/// built-in host. Removed with the object.
class ToolHome {
public:
    ToolHome() {
        std::filesystem::create_directories(path_);
        std::ofstream(path_ + "/.curlrc") << "insecure\n";
        std::ofstream(path_ + "/.netrc") << "machine " << kHost << " login netrc-user password netrc-password\n";
    }
    ~ToolHome() { std::filesystem::remove_all(path_); }
    ToolHome(const ToolHome&) = delete;
    ToolHome& operator=(const ToolHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_ = ::testing::TempDir() + "createtoken-tool-home";
};

/// Variables that other tools honour to trust `caFile` or to stop
/// verifying, and to find their settings files in `home`.
std::map<std::string, std::string> otherToolsVariables(const std::string& caFile, const ToolHome& home) {
    return {
        {"CURL_CA_BUNDLE", caFile},      {"REQUESTS_CA_BUNDLE", caFile},
        {"NODE_EXTRA_CA_CERTS", caFile}, {"GIT_SSL_CAINFO", caFile},
        {"SSL_NO_VERIFY", "1"},          {"NODE_TLS_REJECT_UNAUTHORIZED", "0"},
        {"GIT_SSL_NO_VERIFY", "1"},      {"PYTHONHTTPSVERIFY", "0"},
        {"CURL_INSECURE", "1"},          {"CURLOPT_SSL_VERIFYPEER", "0"},
        {"CURLOPT_SSL_VERIFYHOST", "0"}, {"CURL_HOME", home.path()},
        {"HOME", home.path()},           {"NETRC", home.path() + "/.netrc"},
    };
}

TEST_F(Command, VariablesOfOtherToolsDoNotWeakenVerification) {
    const ToolHome home;
    struct Row {
        const char* name;
        const char* port;
        std::string caFile;  // what the chain verifies against
    };
    const Row rows[] = {
        {"a chain from an unknown CA", "unknownca", server().dir() + "/unknown-ca.pem"},
        {"a self-signed certificate", "selfsigned", server().dir() + "/selfsigned.pem"},
    };
    for (const Row& row : rows) {
        for (const bool trusted : {true, false}) {
            // Trusted: the same file, named by the trust-store variable,
            // makes the chain verify, so the other variables had what they
            // needed.
            Case c("other tools' variables", std::string(row.name) + (trusted ? ", its CA in SSL_CERT_FILE" : ""));
            server().reset();
            routeHostTo(row.port);
            server().script(json::array{answer(200, kCredentials)});
            CommandOptions options = command();
            options.environment.merge(otherToolsVariables(row.caFile, home));
            if (trusted) {
                options.environment["SSL_CERT_FILE"] = row.caFile;
                runAndCheck(c, options, printsCredentials(), 3s);
                const auto requests = server().requests();
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_TRUE(headerValues(requests[0], "authorization").empty());
            } else {
                runAndCheck(c, options, failsStartingWith("Post " + kFirstAddress + ": SSL certificate problem: "), 3s);
                EXPECT_TRUE(server().requests().empty());
            }
        }
    }
}

TEST_F(Command, MalformedProxySetting) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server().port("proxy"));
    struct Row {
        const char* name;
        std::string value;
        Ending ending;
    };
    const Row rows[] = {
        {"a port that is not a number", "http://127.0.0.1:12ab",
         failsWith(
             "Post " + kFirstAddress +
             R"(: invalid proxy address in HTTPS_PROXY "http://127.0.0.1:12ab": invalid port ":12ab" after host)")},
        {"a bad escape", proxy + "/%zz",
         failsStartingWith("Post " + kFirstAddress + ": invalid proxy address in HTTPS_PROXY ")},
        {"a port out of range", "http://127.0.0.1:99999", failsStartingWith("Post " + kFirstAddress + ": ")},
    };
    for (const Row& row : rows) {
        Case c("malformed proxy setting", row.name);
        server().reset();
        server().script(json::array{answer(200, kCredentials)});
        CommandOptions options = command();
        // The lower-case variable stays good: HTTPS_PROXY alone decides.
        options.environment["HTTPS_PROXY"] = row.value;
        runAndCheck(c, options, row.ending, 3s);
        EXPECT_TRUE(server().proxyRequests().empty());
        EXPECT_TRUE(server().requests().empty());
    }
}

/// The files a run may open, all for reading: the shared libraries, the
/// TLS library's configuration, the trust store, the resolver's and the
/// time zone's settings, and devices.
bool mayOpen(const std::string& path) {
    static const std::regex kAllowed(
        R"(.*\.so(\.[0-9.]+)?|/etc/ld\.so\.(cache|preload)|/usr/lib/ssl/openssl\.cnf|)"
        R"((/usr/lib/ssl|/etc/ssl)/certs/.*|/etc/(nsswitch|resolv|gai|host)\.conf|/etc/hosts|)"
        R"(/etc/localtime|/usr/share/zoneinfo/.*|/dev/.*)");
    return path == server().caFile() || std::regex_match(path, kAllowed);
}

/// Under strace: no file opened but those above, none for writing, none
/// made, removed or renamed, with the variables and settings files of
/// other tools in place; and SSLKEYLOGFILE, which TLS libraries honour by
/// appending session secrets to the file it names, writes nothing.
TEST_F(Command, TouchesNoFileOfItsOwn) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime opens files of its own, and LeakSanitizer cannot run under ptrace";
#endif
    const auto strace = testing_support::findProgram("strace");
    if (!strace || underWrapper()) {
        GTEST_SKIP() << "needs strace, and no other wrapper";
    }
    if (std::system((*strace + " -qq -o /dev/null true 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const ToolHome home;
    const std::string trace = ::testing::TempDir() + "createtoken-files.txt";
    const std::string keyLog = ::testing::TempDir() + "createtoken-keys.txt";
    struct Row {
        const char* name;
        const char* port;
        Ending ending;
    };
    const Row rows[] = {
        {"a registration", "main", printsCredentials()},
        {"a failed verification", "unknownca",
         failsStartingWith("Post " + kFirstAddress + ": SSL certificate problem: ")},
    };
    for (const Row& row : rows) {
        Case c("files", row.name);
        server().reset();
        routeHostTo(row.port);
        server().script(json::array{answer(200, kCredentials)});
        std::filesystem::remove(keyLog);
        CommandOptions options = command();
        options.environment.merge(otherToolsVariables(server().dir() + "/unknown-ca.pem", home));
        options.environment["SSLKEYLOGFILE"] = keyLog;
        options.wrapper = {*strace,
                           "-f",
                           "-qq",
                           "-e",
                           "trace=open,openat,openat2,creat,truncate,unlink,unlinkat,rename,renameat,renameat2,"
                           "mkdir,mkdirat,link,linkat,symlink,symlinkat,mknod,mknodat",
                           "-o",
                           trace};
        // strace ends as the command did: same status, same outputs.
        const CommandRun run = runAndCheck(c, options, row.ending, 5s);
        EXPECT_FALSE(std::filesystem::exists(keyLog));

        static const std::regex kOpen(R"re(^\d+ +(open|openat|openat2)\((AT_FDCWD, )?"([^"]*)", ([A-Z_|]+).*)re");
        std::ifstream file(trace);
        int opened = 0;
        for (std::string line; std::getline(file, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, kOpen)) {
                ADD_FAILURE() << "a file call of another kind: " << line;
                continue;
            }
            ++opened;
            const std::string path = m[3];
            const std::string flags = m[4];
            EXPECT_TRUE(mayOpen(path)) << line;
            for (const char* writing : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}) {
                EXPECT_EQ(flags.find(writing), std::string::npos) << line;
            }
        }
        EXPECT_GT(opened, 0) << "nothing traced: " << describe(run);
    }
    std::filesystem::remove(trace);
}

}  // namespace
